#pragma once
// One value derived from a shared document, kept while the same document is asked about again: the
// catalogue handed out and its reply text are each made once per downloaded document, not per call.
#include <memory>
#include <mutex>

namespace zrv {

template <class Source, class Derived>
class DerivedMemo {
 public:
  // `make(const Source&)` returns std::shared_ptr<const Derived>; it runs outside the lock, so two
  // callers may both make it once for a new document (either result is the same value).
  template <class Make>
  std::shared_ptr<const Derived> of(const std::shared_ptr<const Source>& source, Make&& make) {
    {
      std::lock_guard lock(mu_);
      if (source == source_) return derived_;
    }
    std::shared_ptr<const Derived> derived = make(source);
    std::lock_guard lock(mu_);
    // Holding the source keeps its address from being taken by another document.
    source_ = source;
    derived_ = derived;
    return derived;
  }

  // Keeps `derived`, made elsewhere, as the value for `source`.
  void keep(const std::shared_ptr<const Source>& source, std::shared_ptr<const Derived> derived) {
    std::lock_guard lock(mu_);
    source_ = source;
    derived_ = std::move(derived);
  }

  // Lets go of the document and its value (the next call makes it again).
  void clear() {
    std::lock_guard lock(mu_);
    source_.reset();
    derived_.reset();
  }

 private:
  std::mutex mu_;
  std::shared_ptr<const Source> source_;
  std::shared_ptr<const Derived> derived_;
};

}  // namespace zrv
