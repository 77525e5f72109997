// Windows data protection for the current user (DPAPI): no description, no extra entropy, never a prompt.
#ifdef _WIN32

#include <windows.h>
#include <dpapi.h>

#include "platform/platform.hpp"

namespace zrv::platform {
namespace {

class DpapiProtection final : public DataProtection {
 public:
  std::optional<std::string> protect(std::string_view plaintext) override { return call(plaintext, true); }
  std::optional<std::string> unprotect(std::string_view sealed) override { return call(sealed, false); }

 private:
  static std::optional<std::string> call(std::string_view input, bool seal) {
    // DATA_BLOB has only a non-const pointer, hence the const_cast; both calls take this blob as
    // input and do not write to it.
    DATA_BLOB in{static_cast<DWORD>(input.size()), reinterpret_cast<BYTE*>(const_cast<char*>(input.data()))};
    DATA_BLOB out{0, nullptr};
    BOOL ok = seal ? CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)
                   : CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out);
    // A failed call has allocated no output, so there is nothing to free on this way out.
    if (!ok) return std::nullopt;
    std::string bytes(reinterpret_cast<const char*>(out.pbData), out.cbData);
    // Unsealed output is plaintext, so it is wiped after the copy and before the memory goes back
    // to the heap.
    if (!seal) SecureZeroMemory(out.pbData, out.cbData);
    // The system allocates the output buffer and leaves the caller to release it with LocalFree.
    LocalFree(out.pbData);
    return bytes;
  }
};

}  // namespace

std::shared_ptr<DataProtection> make_dpapi_protection() { return std::make_shared<DpapiProtection>(); }

}  // namespace zrv::platform

#endif  // _WIN32
