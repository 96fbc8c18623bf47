// The client over WinHTTP in asynchronous mode. Each operation is started and
// then waited for together with the request's context and the stall
// time-out; ending a transfer early closes its request handle, which is the
// one safe way to stop WinHTTP. WinHTTP holds the state it writes into (the
// read buffer, the request body) until it reports the handle closed, so
// nothing waits for that report. Bodies are read as the caller asks, through
// one buffer, and the session keeps connections for reuse.
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "internal/base/format.h"
#include "internal/base/text.h"
#include "internal/base/utf16_windows.h"
#include "internal/httpclient/transport.h"

namespace httpclient {
namespace {

using Clock = std::chrono::steady_clock;

// Looks code up in winhttp.dll's message table, which holds the WinHTTP errors, and then in the
// system's. Inserts are ignored because no arguments are passed for them. Trailing line breaks,
// blanks and full stops go so that the text can sit inside a longer message; a code without text
// gives its number.
std::string errorText(DWORD code) {
  wchar_t* buffer = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE |
                               FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           GetModuleHandleW(L"winhttp.dll"), code, 0,
                           reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (n > 0 && buffer != nullptr) text = base::Narrow(std::wstring_view(buffer, n));
  if (buffer != nullptr) LocalFree(buffer);
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ' ||
                           text.back() == '.')) {
    text.pop_back();
  }
  if (text.empty()) return base::Sprintf("winhttp error %d", static_cast<int>(code));
  return text;
}

base::Error winError(DWORD code) { return base::Errorf("%s", errorText(code)); }

// What the status callback reports to the waiting thread.
struct asyncState {
  // Guards the report fields, which onStatus may write from a WinHTTP thread. buf and body are
  // used by WinHTTP during an operation and by the transfer between operations.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;  // the operation in flight has finished
  DWORD status = 0;
  DWORD length = 0;
  DWORD error = 0;
  // 128 * 1024 / 2 = 65536 bytes. It lives here and not in winTransfer because a cancelled read
  // may still write to it after the transfer is gone.
  std::vector<uint8_t> buf = std::vector<uint8_t>(kBodyBuffer / 2);
  std::vector<uint8_t> body;  // the request body, sent from here
};

// The context value WinHTTP hands to onStatus: its own reference to the state.
using stateRef = std::shared_ptr<asyncState>;

// Turns a WinHTTP report into the completion that await waits for. There is one set of result
// fields, so one operation may be in flight at a time. context points to the heap-allocated
// reference made in start.
void CALLBACK onStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
  auto* ref = reinterpret_cast<stateRef*>(context);
  if (ref == nullptr) return;
  if (status == WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING) {
    // The last report for the handle.
    delete ref;
    return;
  }
  asyncState* s = ref->get();
  std::lock_guard lock(s->mu);
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
      break;
    // Here the byte count is behind info; for a finished read it is the length argument. Zero
    // means the body has ended.
    case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
      s->length = *static_cast<DWORD*>(info);
      break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
      s->length = length;
      break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
      s->error = static_cast<WINHTTP_ASYNC_RESULT*>(info)->dwError;
      break;
    default:
      return;
  }
  // A report that comes before await begins is kept in done, so it is not lost.
  s->done = true;
  s->status = status;
  s->cv.notify_all();
}

// One request and its response body. start sends and waits for the response head, fetchHeaders
// parses it, then Read streams the body, in that order. The transfer's own fields have no lock, so
// its methods must not run at the same time.
class winTransfer final : public BodyReader {
 public:
  winTransfer(const hop& h, const Options& options)
      : state_(std::make_shared<asyncState>()), ctx_(h.ctx), stall_(options.StallTimeout) {
    if (h.body != nullptr) state_->body = *h.body;
  }
  ~winTransfer() override { closeHandles(); }

  // session is kept for as long as the request's handles live.
  base::Error start(std::shared_ptr<void> session, const hop& h);
  base::Error fetchHeaders(hopResponse* out, std::string_view method);

  base::Result<size_t> Read(std::span<uint8_t> buf) override;
  void Close() override {
    closeHandles();
    closed_ = true;
  }

 private:
  // Waits for the operation in flight; on failure the handles are closed.
  base::Error await();
  // The first error wins: a later one, perhaps caused by the closing itself, does not replace it.
  base::Error fail(base::Error err) {
    if (!err_) err_ = std::move(err);
    closeHandles();
    return err_;
  }
  void closeHandles();

  std::shared_ptr<asyncState> state_;
  std::shared_ptr<void> session_;
  base::Context ctx_;
  base::Context::Registration wake_;
  base::Duration stall_;
  HINTERNET connect_ = nullptr;
  HINTERNET request_ = nullptr;

  // -1 means the length is unknown, and then a body cut short cannot be told by counting.
  // received_ counts bytes taken from WinHTTP, not those handed to the reader.
  int64_t expected_ = -1;
  int64_t received_ = 0;
  // The unread bytes of state_->buf are [pos_, end_); a refill waits until the two meet, so none
  // are overwritten.
  size_t pos_ = 0;
  size_t end_ = 0;
  bool eof_ = false;
  bool closed_ = false;
  base::Error err_;
};

base::Error winTransfer::start(std::shared_ptr<void> session, const hop& h) {
  session_ = std::move(session);
  auto u = boost::urls::parse_uri(h.url);
  if (!u) return base::Errorf("parse URL: %s", u.error().message());
  bool secure = u->scheme_id() == boost::urls::scheme::https;
  INTERNET_PORT port = u->has_port() ? u->port_number()
                                     : (secure ? INTERNET_DEFAULT_HTTPS_PORT
                                               : INTERNET_DEFAULT_HTTP_PORT);
  std::string host(std::string_view(u->encoded_host_address()));
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  std::string target(std::string_view(u->encoded_target()));
  if (target.empty() || target.front() != '/') target = "/" + target;

  connect_ = WinHttpConnect(session_.get(), base::Widen(host).c_str(), port, 0);
  if (connect_ == nullptr) return fail(winError(GetLastError()));
  request_ = WinHttpOpenRequest(connect_, base::Widen(h.method).c_str(), base::Widen(target).c_str(), nullptr,
                                WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                secure ? WINHTTP_FLAG_SECURE : 0);
  if (request_ == nullptr) return fail(winError(GetLastError()));

  // Once the callback is set this belongs to WinHTTP: onStatus deletes it at the closing report,
  // so later failures just close the handle.
  auto* ref = new stateRef(state_);
  auto context = reinterpret_cast<DWORD_PTR>(ref);
  if (!WinHttpSetOption(request_, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context) ||
      WinHttpSetStatusCallback(request_, onStatus,
                               WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS |
                                   WINHTTP_CALLBACK_FLAG_HANDLES,
                               0) == WINHTTP_INVALID_STATUS_CALLBACK) {
    DWORD code = GetLastError();
    // No report will come to free it.
    WinHttpCloseHandle(request_);
    request_ = nullptr;
    delete ref;
    return fail(winError(code));
  }
  // Redirects are the client's to follow; cookies are not kept.
  DWORD features = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES;
  WinHttpSetOption(request_, WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof features);
  // The stall time-out stands in for WinHTTP's own.
  WinHttpSetTimeouts(request_, -1, -1, -1, -1);
  std::wstring lines;
  // Fields of the same name stay separate lines. A line break inside a value would begin a new
  // field, so values must be checked before this point.
  for (const auto& f : h.header->Fields()) lines += base::Widen(f.Name + ": " + f.Value) + L"\r\n";
  if (!lines.empty() &&
      !WinHttpAddRequestHeaders(request_, lines.c_str(), static_cast<DWORD>(-1L),
                                WINHTTP_ADDREQ_FLAG_ADD)) {
    return fail(winError(GetLastError()));
  }

  // Captures the state and not this, so the callback does not depend on the transfer's lifetime.
  // Taking the lock keeps the wake-up from falling between await's look at the context and its
  // wait.
  std::shared_ptr<asyncState> s = state_;
  wake_ = ctx_.OnDone([s] {
    std::lock_guard lock(s->mu);
    s->cv.notify_all();
  });
  std::vector<uint8_t>& body = state_->body;
  auto size = static_cast<DWORD>(body.size());
  if (!WinHttpSendRequest(request_, WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                          body.empty() ? WINHTTP_NO_REQUEST_DATA : body.data(), size, size,
                          context)) {
    return fail(winError(GetLastError()));
  }
  // The response may be asked for once the send has completed. Each await starts a fresh stall
  // time-out.
  if (base::Error err = await()) return err;
  if (!WinHttpReceiveResponse(request_, nullptr)) return fail(winError(GetLastError()));
  return await();
}

// Needs start to have succeeded: the header block has then arrived, and the queries need no await.
// The first asks for the size in bytes, so 200 bytes give a buffer of 200 / 2 + 1 = 101 wide
// characters. Should it fail for another reason, the second call reports that.
base::Error winTransfer::fetchHeaders(hopResponse* out, std::string_view method) {
  DWORD size = 0;
  WinHttpQueryHeaders(request_, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                      nullptr, &size, WINHTTP_NO_HEADER_INDEX);
  std::wstring raw(size / sizeof(wchar_t) + 1, L'\0');
  if (!WinHttpQueryHeaders(request_, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                           raw.data(), &size, WINHTTP_NO_HEADER_INDEX)) {
    return fail(winError(GetLastError()));
  }
  raw.resize(size / sizeof(wchar_t));
  std::string text = base::Narrow(raw);
  std::string_view rest = text;
  bool first = true;
  while (!rest.empty()) {
    size_t eol = rest.find("\r\n");
    std::string_view line = rest.substr(0, eol);
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 2);
    if (first) {
      first = false;
      if (!parseStatusLine(line, &out->statusCode, &out->reason)) {
        return fail(base::Errorf("malformed status line %q", line));
      }
      continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    out->header.Add(line.substr(0, colon), base::TrimBlanks(line.substr(colon + 1)));
  }
  // An answer to HEAD may announce a length but has no body, so expected_ stays -1 and the empty
  // body is not taken for a cut one.
  if (method != "HEAD") expected_ = contentLength(out->statusCode, out->header);
  return {};
}

// Consumes one completion and clears done for the next operation. The deadline is fixed on entry
// and bounds this operation, not the whole transfer: with 30 seconds, a body that delivers
// something every 20 goes on. A finished operation is looked at before the context and the clock,
// so its result is not thrown away.
base::Error winTransfer::await() {
  asyncState& s = *state_;
  std::unique_lock lock(s.mu);
  auto deadline = Clock::time_point::max();
  if (stall_ > base::Duration::zero()) {
    deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(stall_);
  }
  for (;;) {
    if (s.done) {
      s.done = false;
      if (s.status != WINHTTP_CALLBACK_STATUS_REQUEST_ERROR) return {};
      DWORD code = s.error;
      // Released before fail, because closing the handle can bring a report that takes the same
      // lock.
      lock.unlock();
      if (base::Error err = ctx_.Err()) return fail(err);
      return fail(winError(code));
    }
    if (ctx_.Done()) {
      lock.unlock();
      return fail(ctx_.Err());
    }
    if (Clock::now() >= deadline) {
      lock.unlock();
      return fail(base::Errorf("%w: no data received for %v", ErrStalled, stall_));
    }
    if (deadline == Clock::time_point::max()) {
      s.cv.wait(lock);
    } else {
      s.cv.wait_until(lock, deadline);
    }
  }
}

// Serves what is buffered and asks WinHTTP for more once that is used up. A result of 0 means the
// end of the body, unless buf was empty.
base::Result<size_t> winTransfer::Read(std::span<uint8_t> buf) {
  if (closed_) return base::Errorf("read on closed response body");
  if (buf.empty()) return size_t{0};
  if (pos_ == end_) {
    if (err_) return err_;
    if (eof_) return size_t{0};
    // Asking what has arrived first keeps the read from waiting to fill the
    // whole buffer.
    DWORD n = 0;
    if (!WinHttpQueryDataAvailable(request_, nullptr)) return fail(winError(GetLastError()));
    base::Error err = await();
    if (!err && state_->length > 0) {
      // With 100000 bytes waiting, 65536 are read now and 34464 stay for a later refill.
      DWORD want = std::min(state_->length, static_cast<DWORD>(state_->buf.size()));
      if (!WinHttpReadData(request_, state_->buf.data(), want, nullptr)) {
        return fail(winError(GetLastError()));
      }
      err = await();
      n = state_->length;
    }
    if (err) {
      // A connection broken during the body becomes ErrUnexpectedEOF, replacing the error await
      // stored. A stall or an ended context keeps its own error.
      if (!base::Is(err, ErrStalled) && !ctx_.Done() &&
          state_->error == ERROR_WINHTTP_CONNECTION_ERROR) {
        err_ = base::Errorf("%w: %v", base::ErrUnexpectedEOF, err);
      }
      return err_;
    }
    if (n == 0) {
      // With 100 bytes announced and 60 received, the body was cut, so this is an error and not an
      // end.
      if (expected_ >= 0 && received_ < expected_) {
        return fail(base::Errorf("%w: body ended after %d of %d bytes", base::ErrUnexpectedEOF,
                                 received_, expected_));
      }
      eof_ = true;
      // Releases the request without waiting for Close. From here eof_ answers later calls, as
      // request_ is null.
      closeHandles();
      return size_t{0};
    }
    pos_ = 0;
    end_ = n;
    received_ += n;
  }
  size_t n = std::min(buf.size(), end_ - pos_);
  std::memcpy(buf.data(), state_->buf.data() + pos_, n);
  pos_ += n;
  return n;
}

// May run more than once, as at the body's end, in Close and in the destructor, so closed handles
// are set to null. session_ is kept until the transfer is destroyed.
void winTransfer::closeHandles() {
  wake_.Stop();
  if (request_ != nullptr) {
    // Cancels what is in flight; WinHTTP's reference keeps the state alive.
    WinHttpCloseHandle(request_);
    request_ = nullptr;
  }
  if (connect_ != nullptr) {
    WinHttpCloseHandle(connect_);
    connect_ = nullptr;
  }
}

class winTransport final : public transport {
 public:
  explicit winTransport(const Options& options) : options_(options) {}

  // If a step fails, t's destructor closes the handles. On success the transfer itself becomes the
  // response body, and the request lives on with it.
  base::Result<hopResponse> roundTrip(const hop& h) override {
    if (!options_.CABundle.empty()) {
      return base::Errorf("a CA bundle is not supported on windows yet");
    }
    base::Result<std::shared_ptr<void>> session = sessionFor(h.proxy);
    if (!session) return session.error();
    auto t = std::make_unique<winTransfer>(h, options_);
    if (base::Error err = t->start(*session, h)) return err;
    hopResponse r;
    if (base::Error err = t->fetchHeaders(&r, h.method)) return err;
    r.body = std::move(t);
    return r;
  }

 private:
  // One session per proxy ("" for none): the proxy is a session's setting
  // (a request's own is not honoured everywhere), and each keeps its
  // connections.
  base::Result<std::shared_ptr<void>> sessionFor(const std::string& proxy) {
    // Held while a session is opened, so two callers with the same proxy cannot open two.
    std::lock_guard lock(mu_);
    auto it = sessions_.find(proxy);
    if (it != sessions_.end()) return it->second;
    std::string_view addr = proxy;
    if (addr.starts_with("http://")) addr.remove_prefix(7);
    while (addr.ends_with("/")) addr.remove_suffix(1);
    std::wstring name = base::Widen(addr);
    HINTERNET session =
        proxy.empty()
            ? WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                          WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC)
            : WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NAMED_PROXY, name.c_str(),
                          WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
    if (session == nullptr) return winError(GetLastError());
    // The map and the transfers share the handle, which closes when the last of them lets go.
    std::shared_ptr<void> shared(session, [](void* h) { WinHttpCloseHandle(h); });
    sessions_.emplace(proxy, shared);
    return shared;
  }

  const Options& options_;
  std::mutex mu_;
  // Responses keep their session past the client.
  std::map<std::string, std::shared_ptr<void>> sessions_;
};

}  // namespace

// The transport keeps a reference to options, so they must outlive it.
std::unique_ptr<transport> newTransport(const Options& options) {
  return std::make_unique<winTransport>(options);
}

}  // namespace httpclient
