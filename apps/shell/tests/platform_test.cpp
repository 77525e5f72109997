// The portable platform services: the process list from /proc, programs started from an argument
// vector, known folders from environment variables, registry value texts.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>

#include "platform/platform.hpp"
#include "support/fake_platform.hpp"
#include "support/temp_dir.hpp"

using namespace zrv;
namespace fs = std::filesystem;

namespace {

TEST(PortablePlatform, ProcessListHasThisProcessWithItsPath) {
  auto p = platform::make_default_platform();
  auto list = p->processes->list();
  auto self = std::find_if(list.begin(), list.end(), [](const auto& e) { return e.pid == static_cast<std::uint32_t>(getpid()); });
  ASSERT_NE(self, list.end());
  ASSERT_TRUE(self->executable.has_value());
  EXPECT_EQ(*self->executable, fs::read_symlink("/proc/self/exe"));
}

TEST(PortablePlatform, StartPassesArgumentsWithoutAShellAndWaits) {
  test::TempDir tmp;
  auto p = platform::make_default_platform();
  platform::ProcessStart req;
  req.program = "/bin/sh";
  // The argument reaches the program unchanged: no shell parses "$(...)" or ";" in it.
  req.arguments = {"-c", "printf '%s' \"$0\" > out.txt; exit 3", "a;$(touch pwned)"};
  req.working_dir = tmp.path();
  req.wait = true;
  EXPECT_EQ(p->processes->start(req), 3);
  EXPECT_EQ(test::read_file(tmp / "out.txt"), "a;$(touch pwned)");
  EXPECT_FALSE(fs::exists(tmp / "pwned"));

  req.program = tmp / "missing-program";
  try {
    p->processes->start(req);
    FAIL() << "started a missing program";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
  }
}

TEST(PortablePlatform, KnownFoldersFromEnvironment) {
  test::FakeEnvironment env;
  env.set("APPDATA", "/home/u/roaming");
  env.set("ProgramData", "/pd");
  EXPECT_EQ(env.known_folder(platform::KnownFolder::RoamingAppData), fs::path("/home/u/roaming"));
  EXPECT_EQ(env.known_folder(platform::KnownFolder::StartMenuPrograms),
            fs::path("/home/u/roaming/Microsoft/Windows/Start Menu/Programs"));
  EXPECT_EQ(env.known_folder(platform::KnownFolder::CommonStartMenuPrograms),
            fs::path("/pd/Microsoft/Windows/Start Menu/Programs"));
  EXPECT_FALSE(env.known_folder(platform::KnownFolder::Desktop).has_value());
  EXPECT_FALSE(env.known_folder(platform::KnownFolder::ProgramFiles).has_value());
}

TEST(PortablePlatform, RegistryTexts) {
  auto v = platform::registry_text_value("C:\\Pfad\\\xC3\xA4");
  EXPECT_EQ(platform::registry_value_text(v), "C:\\Pfad\\\xC3\xA4");
  v.data.insert(v.data.end() - 2, {0x00, 0xD8});  // an unpaired surrogate before the terminator
  EXPECT_EQ(platform::registry_value_text(v), "C:\\Pfad\\\xC3\xA4\xEF\xBF\xBD");
  platform::RegistryValue dword{platform::kRegDword, {1, 0, 0, 0}};
  EXPECT_FALSE(platform::registry_value_text(dword).has_value());
  EXPECT_FALSE(platform::make_empty_registry()->subkeys(platform::RegistryHive::CurrentUser, "Software").has_value());
}

}  // namespace
