// The machine's identity: the registry's MachineGuid (Windows) or a file such as /etc/machine-id.
#include <fstream>
#include <iterator>

#include "platform/platform.hpp"
#include "util/text.hpp"

namespace zrv::platform {
namespace {

// Reads the machine's identity text through one of two sources that share the MachineIdentity
// interface: a registry value or a whole file. The factories at the end hand out either one.
// Nothing is cached, so each call of machine_guid reads its source again, and a failed read gives
// nothing.
constexpr std::string_view kCryptographyKey = "SOFTWARE\\Microsoft\\Cryptography";
constexpr std::string_view kMachineGuidName = "MachineGuid";

class RegistryMachineIdentity final : public MachineIdentity {
 public:
  explicit RegistryMachineIdentity(std::shared_ptr<Registry> registry) : registry_(std::move(registry)) {}
  std::optional<std::string> machine_guid() const override {
    if (!registry_) return std::nullopt;
    auto v = registry_->value(RegistryHive::LocalMachine, kCryptographyKey, kMachineGuidName);
    if (!v) return std::nullopt;
    if (v->type != kRegSz && v->type != kRegExpandSz && v->type != kRegMultiSz) return std::nullopt;
    std::string t = text::utf16le_bytes_to_utf8_lossy(v->data.data(), v->data.size());
    while (!t.empty() && t.back() == '\0') t.pop_back();
    // The trailing NULs are already gone here, so the terminators of a multi-string do not turn
    // into line feeds: "a", NUL, "b", NUL, NUL becomes "a", line feed, "b".
    if (v->type == kRegMultiSz)
      for (char& c : t)
        if (c == '\0') c = '\n';
    return t;
  }

 private:
  std::shared_ptr<Registry> registry_;
};

class FileMachineIdentity final : public MachineIdentity {
 public:
  explicit FileMachineIdentity(std::filesystem::path file) : file_(std::move(file)) {}
  std::optional<std::string> machine_guid() const override {
    std::ifstream in(file_, std::ios::binary);
    if (!in) return std::nullopt;
    std::string t((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Only a stream error counts as a failure. Reaching the end is normal, so an empty file gives
    // an empty text rather than nothing.
    if (in.bad()) return std::nullopt;
    return text::utf8_lossy(t);
  }

 private:
  std::filesystem::path file_;
};

}  // namespace

std::shared_ptr<MachineIdentity> make_registry_machine_identity(std::shared_ptr<Registry> registry) {
  return std::make_shared<RegistryMachineIdentity>(std::move(registry));
}

std::shared_ptr<MachineIdentity> make_file_machine_identity(std::filesystem::path file) {
  return std::make_shared<FileMachineIdentity>(std::move(file));
}

}  // namespace zrv::platform
