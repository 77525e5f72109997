#pragma once
// The anonymous files of scratch texts, as a test sees them from inside the process.
#include <cstdint>
#include <filesystem>

namespace zrv::test {

// How many files this process holds open in `folder` (nameless ones included): Linux asks /proc;
// elsewhere -1 (not known).
int open_files_in(const std::filesystem::path& folder);

// Cuts every file this process holds open in `folder` to its first `keep` bytes, as a disk that loses
// data would: a reader then finds it short. Gives how many were cut; Linux only (elsewhere 0: the
// files there are open to nobody else for writing).
int cut_open_files_in(const std::filesystem::path& folder, std::uint64_t keep);

}  // namespace zrv::test
