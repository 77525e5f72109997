// The portable data protection: AES-256-GCM under a random key that belongs to the user, kept in a
// file only the user can read, in a folder apart from the data folder (so a copied data folder, or a
// file moved to another account, cannot be opened).
#ifndef _WIN32

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "platform/platform.hpp"
#include "util/crypto.hpp"
#include "util/text.hpp"

namespace zrv::platform {
namespace {

constexpr std::string_view kMagic = "ZK1";
constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
constexpr const char* kKeyFileName = "user.key";

// A key that wipes itself.
struct Key {
  std::array<unsigned char, kKeySize> bytes{};
  ~Key() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

enum class KeyFile {
  Loaded,
  Missing,
  Unusable,     // there, but no key we trust: not a regular file of 32 bytes owned by this user and
                // closed to everyone else
  Unreachable,  // not read this time (out of file handles, an I/O error): says nothing of the file
};

// Reads the key; with the reason in `why` when it is Unusable or Unreachable.
KeyFile load_key(const std::filesystem::path& file, Key& key, std::string* why = nullptr) {
  auto fail = [&](KeyFile state, std::string reason) {
    if (why) *why = std::move(reason);
    return state;
  };
  // Without blocking: a pipe in the key's place must not hold up the caller.
  int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    const int err = errno;
    if (err == ENOENT) return KeyFile::Missing;
    if (err == ELOOP) return fail(KeyFile::Unusable, "a symbolic link");
    const bool refused = err == EACCES || err == EPERM || err == ENXIO;
    return fail(refused ? KeyFile::Unusable : KeyFile::Unreachable, std::generic_category().message(err));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(KeyFile::Unreachable, std::generic_category().message(errno));
  if (!S_ISREG(st.st_mode)) return fail(KeyFile::Unusable, "not a regular file");
  if (st.st_uid != ::geteuid()) return fail(KeyFile::Unusable, "owned by another user");
  if ((st.st_mode & 077) != 0) return fail(KeyFile::Unusable, "open to other users");
  if (st.st_size != static_cast<off_t>(kKeySize)) return fail(KeyFile::Unusable, "not 32 bytes long");
  for (std::size_t got = 0; got < kKeySize;) {
    ssize_t n = ::read(fd, key.bytes.data() + got, kKeySize - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(KeyFile::Unreachable, std::generic_category().message(errno));
    if (n == 0) return fail(KeyFile::Unusable, "not 32 bytes long");
    got += static_cast<std::size_t>(n);
  }
  return KeyFile::Loaded;
}

// Makes a new key file: written whole to a private temporary file, then linked into place, so a
// reader never sees half a key and two processes racing end up with the same key.
bool create_key(const std::filesystem::path& dir, const std::filesystem::path& file) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec && !std::filesystem::is_directory(dir)) return false;
  ::chmod(dir.c_str(), 0700);
  Key key;
  if (!random_bytes(key.bytes.data(), kKeySize)) return false;
  std::string tmpl = (dir / "user.key.XXXXXX").string();
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return false;
  ::fchmod(fd, 0600);
  std::size_t put = 0;
  bool ok = true;
  while (ok && put < kKeySize) {
    ssize_t n = ::write(fd, key.bytes.data() + put, kKeySize - put);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else put += static_cast<std::size_t>(n);
  }
  ok = ok && ::fsync(fd) == 0;
  ::close(fd);
  if (ok && ::link(tmpl.c_str(), file.c_str()) != 0 && errno != EEXIST) ok = false;
  ::unlink(tmpl.c_str());
  return ok;
}

class UserKeyProtection final : public DataProtection {
 public:
  using DirFn = std::function<std::optional<std::filesystem::path>()>;
  explicit UserKeyProtection(DirFn dir) : dir_(std::move(dir)) {}

  std::optional<std::string> protect(std::string_view plaintext) override {
    auto dir = dir_();
    if (!dir) return std::nullopt;
    auto file = *dir / kKeyFileName;
    Key key;
    {
      std::lock_guard lk(mu_);
      std::string why;
      switch (load_key(file, key, &why)) {
        case KeyFile::Loaded: break;
        case KeyFile::Unreachable: return std::nullopt;
        case KeyFile::Unusable:
          if (!set_aside(file, why)) return std::nullopt;
          [[fallthrough]];
        case KeyFile::Missing:
          if (!create_key(*dir, file) || load_key(file, key) != KeyFile::Loaded) return std::nullopt;
      }
    }
    std::string out(kMagic);
    std::array<unsigned char, kNonceSize> nonce{};
    if (!random_bytes(nonce.data(), nonce.size())) return std::nullopt;
    out.append(reinterpret_cast<const char*>(nonce.data()), nonce.size());
    std::string cipher(plaintext.size(), '\0');
    std::array<unsigned char, kTagSize> tag{};
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    bool ok = ctx && EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) == 1 &&
              EVP_EncryptInit_ex(ctx, nullptr, nullptr, key.bytes.data(), nonce.data()) == 1 &&
              EVP_EncryptUpdate(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(kMagic.data()),
                                static_cast<int>(kMagic.size())) == 1 &&
              EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(cipher.data()), &len,
                                reinterpret_cast<const unsigned char*>(plaintext.data()),
                                static_cast<int>(plaintext.size())) == 1;
    int tail = 0;
    ok = ok && EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(cipher.data()) + len, &tail) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), tag.data()) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) return std::nullopt;
    out += cipher;
    out.append(reinterpret_cast<const char*>(tag.data()), tag.size());
    return out;
  }

  std::optional<std::string> unprotect(std::string_view sealed) override {
    if (sealed.size() < kMagic.size() + kNonceSize + kTagSize || sealed.substr(0, kMagic.size()) != kMagic)
      return std::nullopt;
    auto dir = dir_();
    if (!dir) return std::nullopt;
    Key key;
    if (load_key(*dir / kKeyFileName, key) != KeyFile::Loaded) return std::nullopt;
    auto nonce = reinterpret_cast<const unsigned char*>(sealed.data() + kMagic.size());
    std::string_view cipher =
        sealed.substr(kMagic.size() + kNonceSize, sealed.size() - kMagic.size() - kNonceSize - kTagSize);
    std::array<unsigned char, kTagSize> tag{};
    std::copy_n(reinterpret_cast<const unsigned char*>(sealed.data() + sealed.size() - kTagSize), kTagSize, tag.data());
    std::string plain(cipher.size(), '\0');
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    int tail = 0;
    bool ok = ctx && EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) == 1 &&
              EVP_DecryptInit_ex(ctx, nullptr, nullptr, key.bytes.data(), nonce) == 1 &&
              EVP_DecryptUpdate(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(kMagic.data()),
                                static_cast<int>(kMagic.size())) == 1 &&
              EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(plain.data()), &len,
                                reinterpret_cast<const unsigned char*>(cipher.data()),
                                static_cast<int>(cipher.size())) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag.data()) == 1 &&
              EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(plain.data()) + len, &tail) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) {
      OPENSSL_cleanse(plain.data(), plain.size());
      return std::nullopt;
    }
    return plain;
  }

  std::vector<std::string> take_notices() override {
    std::lock_guard lk(mu_);
    return std::exchange(notices_, {});
  }

 private:
  // A key we do not trust is neither used nor deleted (it may be all that opens something the user
  // still wants): it is renamed, with a notice, so that a new key can take its place. Called under mu_.
  bool set_aside(const std::filesystem::path& file, const std::string& why) {
    std::filesystem::path aside = file;
    aside += ".unusable-" + random_hex(6);
    const std::string head = "[ZRV] the protection key " + text::path_text(file) + " cannot be used (" + why + ")";
    if (::rename(file.c_str(), aside.c_str()) != 0) {
      const int err = errno;
      notices_.push_back(head + " and cannot be set aside: " + std::generic_category().message(err));
      return false;
    }
    notices_.push_back(head + ": kept as " + text::path_text(aside.filename()) +
                       "; a new key is made, and what the old one protected can no longer be opened");
    return true;
  }

  DirFn dir_;
  std::mutex mu_;
  std::vector<std::string> notices_;
};

}  // namespace

std::optional<std::filesystem::path> default_key_dir(const Environment& env) {
  auto nonempty = [&](std::string_view name) -> std::optional<std::string> {
    auto v = env.get(name);
    if (!v || v->empty()) return std::nullopt;
    return v;
  };
  if (auto v = nonempty(kKeyDirEnv)) return text::path_from_text(*v);
  if (auto v = nonempty("XDG_CONFIG_HOME")) return text::path_from_text(*v) / "zarvio";
  if (auto v = nonempty("HOME")) return text::path_from_text(*v) / ".config" / "zarvio";
  return std::nullopt;
}

std::shared_ptr<DataProtection> make_user_key_protection(std::filesystem::path key_dir) {
  return std::make_shared<UserKeyProtection>(
      [key_dir = std::move(key_dir)] { return std::optional<std::filesystem::path>(key_dir); });
}

std::shared_ptr<DataProtection> make_user_key_protection(std::shared_ptr<Environment> env) {
  return std::make_shared<UserKeyProtection>(
      [env = std::move(env)] { return env ? default_key_dir(*env) : std::nullopt; });
}

}  // namespace zrv::platform

#endif  // !_WIN32
