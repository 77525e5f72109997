// A stand-in for WebView2Loader.dll, put beside a copy of the program by the tests: it reports a WebView2
// runtime, so the program goes on to make the web view, and then fails the way a broken runtime does.
// ZRV_STANDIN_WEBVIEW2 chooses how:
//   "environment-fails" (or unset): the environment's handler is called with E_ACCESSDENIED and none;
//   "environment-refused": the call itself answers E_FAIL;
//   "controller-fails": the environment is made, its controller's handler gets E_ABORT and none;
//   "pending": the environment never comes (the window stays up, waiting for its engine).
// As the runtime does, handlers are called later, from the calling thread's message loop.
#include <windows.h>

#include <WebView2.h>

#include "shell/com_object.hpp"

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

std::string mode() {
  const char* m = std::getenv("ZRV_STANDIN_WEBVIEW2");
  return m && *m ? m : "environment-fails";
}

// Work for the calling thread's message loop, a moment later.
std::vector<std::function<void()>>& later_queue() {
  static std::vector<std::function<void()>> queue;
  return queue;
}

void CALLBACK run_later(HWND, UINT, UINT_PTR timer, DWORD) {
  KillTimer(nullptr, timer);
  auto queue = std::move(later_queue());
  later_queue().clear();
  for (auto& fn : queue) fn();
}

void later(std::function<void()> fn) {
  later_queue().push_back(std::move(fn));
  SetTimer(nullptr, 0, 50, run_later);
}

class StandInEnvironment final : public zrv::ComObject<ICoreWebView2Environment> {
 public:
  StandInEnvironment() : ComObject(IID_ICoreWebView2Environment) {}
  HRESULT STDMETHODCALLTYPE
  CreateCoreWebView2Controller(HWND, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) override {
    if (!handler) return E_POINTER;
    handler->AddRef();
    later([handler] {
      handler->Invoke(E_ABORT, nullptr);
      handler->Release();
    });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE CreateWebResourceResponse(IStream*, int, LPCWSTR, LPCWSTR,
                                                      ICoreWebView2WebResourceResponse**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE get_BrowserVersionString(LPWSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_NewBrowserVersionAvailable(ICoreWebView2NewBrowserVersionAvailableEventHandler*,
                                                           EventRegistrationToken*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE remove_NewBrowserVersionAvailable(EventRegistrationToken) override { return E_NOTIMPL; }

 private:
  ~StandInEnvironment() override = default;
};

}  // namespace

extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE
    GetAvailableCoreWebView2BrowserVersionString(PCWSTR, LPWSTR* version) {
  if (!version) return E_POINTER;
  static const wchar_t kVersion[] = L"120.0.2210.91";
  *version = static_cast<LPWSTR>(CoTaskMemAlloc(sizeof kVersion));
  if (!*version) return E_OUTOFMEMORY;
  std::memcpy(*version, kVersion, sizeof kVersion);
  return S_OK;
}

extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE
    CreateCoreWebView2EnvironmentWithOptions(PCWSTR, PCWSTR, ICoreWebView2EnvironmentOptions*,
                                             ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  if (!handler) return E_POINTER;
  const std::string how = mode();
  if (how == "environment-refused") return E_FAIL;
  handler->AddRef();
  if (how == "pending") return S_OK;  // kept, never called
  later([handler, how] {
    if (how == "controller-fails") {
      auto* environment = new StandInEnvironment;
      handler->Invoke(S_OK, environment);
      environment->Release();
    } else {
      handler->Invoke(E_ACCESSDENIED, nullptr);
    }
    handler->Release();
  });
  return S_OK;
}
