// The client over libcurl. Each transfer runs on a multi handle that the
// caller drives from Do and from each body Read, so no thread of our own
// exists and nothing is received while the caller does not read: the body
// buffer stays bounded and a slow reader never counts as a stall. Multi
// handles keep their connections, and idle ones wait in a pool for reuse.
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "internal/base/format.h"
#include "internal/base/text.h"
#include "internal/httpclient/transport.h"

namespace httpclient {
namespace {

using Clock = std::chrono::steady_clock;

// Multi handles between transfers; their connection caches stay warm.
class multiPool {
 public:
  ~multiPool() {
    for (CURLM* m : idle_) curl_multi_cleanup(m);
  }

  CURLM* take() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        CURLM* m = idle_.back();
        idle_.pop_back();
        return m;
      }
    }
    return curl_multi_init();
  }

  void give(CURLM* m) {
    {
      std::lock_guard lock(mu_);
      if (idle_.size() < kMaxIdle) {
        idle_.push_back(m);
        return;
      }
    }
    curl_multi_cleanup(m);
  }

 private:
  static constexpr size_t kMaxIdle = 16;
  std::mutex mu_;
  std::vector<CURLM*> idle_;
};

// One request and its response. Used by one thread at a time; only the
// context's callback reaches it from elsewhere, to wake the poll.
class transfer final : public BodyReader {
 public:
  transfer(std::shared_ptr<multiPool> pool, const hop& h, const Options& options)
      : pool_(std::move(pool)), ctx_(h.ctx), stall_(options.StallTimeout) {
    if (h.body != nullptr) body_ = *h.body;
  }

  ~transfer() override { release(); }

  base::Error start(const hop& h, const Options& options);
  // Drives the transfer until the final response's headers are in.
  base::Error awaitHeaders();

  base::Result<size_t> Read(std::span<uint8_t> buf) override;
  void Close() override {
    release();
    closed_ = true;
  }

  int statusCode() const { return status_code_; }
  std::string reason() const { return reason_; }
  Headers takeHeaders() { return std::move(header_); }

 private:
  static size_t onHeader(char* data, size_t size, size_t n, void* self);
  static size_t onWrite(char* data, size_t size, size_t n, void* self);
  static int onProgress(void* self, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow);

  size_t buffered() const { return buf_.size() - pos_; }
  // Runs curl until done() holds, the transfer ends or it fails.
  template <class Pred>
  base::Error drive(Pred done);
  base::Error fail(base::Error err);
  base::Error curlError(CURLcode code) const;
  void release();

  std::shared_ptr<multiPool> pool_;
  base::Context ctx_;
  base::Context::Registration wake_;
  base::Duration stall_;
  std::vector<uint8_t> body_;
  CURLM* multi_ = nullptr;
  CURL* easy_ = nullptr;
  curl_slist* headers_ = nullptr;
  char errbuf_[CURL_ERROR_SIZE] = {};

  Clock::time_point last_activity_;
  curl_off_t last_dl_ = 0;
  curl_off_t last_ul_ = 0;

  int status_code_ = 0;
  std::string reason_;
  Headers header_;
  std::optional<Headers::Field> pending_;  // the last field, until no fold follows
  bool headers_done_ = false;

  std::vector<uint8_t> buf_;
  size_t pos_ = 0;
  bool paused_ = false;
  bool finished_ = false;
  CURLcode result_ = CURLE_OK;
  base::Error err_;
  bool closed_ = false;
};

base::Error transfer::start(const hop& h, const Options& options) {
  multi_ = pool_->take();
  easy_ = curl_easy_init();
  if (multi_ == nullptr || easy_ == nullptr) return fail(base::Errorf("curl initialisation failed"));

  std::string url(h.url);
  curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 0L);
  // An empty proxy turns off curl's own reading of the environment too.
  curl_easy_setopt(easy_, CURLOPT_PROXY, h.proxy.c_str());
  curl_easy_setopt(easy_, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (!options.CABundle.empty()) {
    curl_easy_setopt(easy_, CURLOPT_CAINFO, options.CABundle.c_str());
    curl_easy_setopt(easy_, CURLOPT_PROXY_CAINFO, options.CABundle.c_str());
  }
  curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, errbuf_);
  // A large body in fewer receives: the default takes one per 16 KiB.
  curl_easy_setopt(easy_, CURLOPT_BUFFERSIZE, static_cast<long>(kBodyBuffer));
  curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &transfer::onHeader);
  curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &transfer::onWrite);
  curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(easy_, CURLOPT_XFERINFOFUNCTION, &transfer::onProgress);
  curl_easy_setopt(easy_, CURLOPT_XFERINFODATA, this);
  curl_easy_setopt(easy_, CURLOPT_NOPROGRESS, 0L);

  std::string method(h.method);
  if (h.body != nullptr) {
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size()));
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, body_.empty() ? "" : reinterpret_cast<const char*>(body_.data()));
    if (method != "POST") curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, method.c_str());
    headers_ = curl_slist_append(headers_, "Expect:");
  } else if (method == "HEAD") {
    curl_easy_setopt(easy_, CURLOPT_NOBODY, 1L);
  } else if (method == "GET") {
    curl_easy_setopt(easy_, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  for (const auto& f : h.header->Fields()) {
    // "Name;" is curl's way to send a header with an empty value.
    std::string line = f.Value.empty() ? f.Name + ";" : f.Name + ": " + f.Value;
    headers_ = curl_slist_append(headers_, line.c_str());
  }
  curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);

  CURLMcode mc = curl_multi_add_handle(multi_, easy_);
  if (mc != CURLM_OK) return fail(base::Errorf("%s", curl_multi_strerror(mc)));
  CURLM* multi = multi_;
  wake_ = ctx_.OnDone([multi] { curl_multi_wakeup(multi); });
  return {};
}

size_t transfer::onHeader(char* data, size_t size, size_t n, void* self) {
  auto* t = static_cast<transfer*>(self);
  size_t len = size * n;
  t->last_activity_ = Clock::now();
  if (t->headers_done_) return len;  // trailers
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
    // An obsolete folded line continues the previous value.
    if (t->pending_) t->pending_->Value += " " + std::string(base::TrimBlanks(line));
    return len;
  }
  if (t->pending_) t->header_.Add(t->pending_->Name, t->pending_->Value);
  t->pending_.reset();
  if (line.starts_with("HTTP/")) {
    // A new block: an interim 1xx response's headers are dropped.
    if (!parseStatusLine(line, &t->status_code_, &t->reason_)) return 0;
    t->header_ = Headers();
  } else if (line.empty()) {
    if (t->status_code_ >= 200) t->headers_done_ = true;
  } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    t->pending_ = Headers::Field{std::string(line.substr(0, colon)),
                                 std::string(base::TrimBlanks(line.substr(colon + 1)))};
  }
  return len;
}

size_t transfer::onWrite(char* data, size_t size, size_t n, void* self) {
  auto* t = static_cast<transfer*>(self);
  size_t len = size * n;
  t->last_activity_ = Clock::now();
  if (t->buffered() >= kBodyBuffer) {
    // curl keeps this chunk and hands it over again once unpaused.
    t->paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  if (t->pos_ == t->buf_.size()) {
    t->buf_.clear();
    t->pos_ = 0;
  } else if (t->pos_ >= kBodyBuffer / 2) {
    t->buf_.erase(t->buf_.begin(), t->buf_.begin() + static_cast<std::ptrdiff_t>(t->pos_));
    t->pos_ = 0;
  }
  t->buf_.insert(t->buf_.end(), data, data + len);
  return len;
}

int transfer::onProgress(void* self, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<transfer*>(self);
  if (dlnow != t->last_dl_ || ulnow != t->last_ul_) {
    t->last_dl_ = dlnow;
    t->last_ul_ = ulnow;
    t->last_activity_ = Clock::now();
  }
  return 0;
}

template <class Pred>
base::Error transfer::drive(Pred done) {
  if (err_) return err_;
  last_activity_ = Clock::now();
  for (;;) {
    if (done() || finished_) return {};
    if (base::Error err = ctx_.Err()) return fail(err);
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi_, &running);
    if (mc != CURLM_OK) return fail(base::Errorf("%s", curl_multi_strerror(mc)));
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy_) {
        finished_ = true;
        result_ = msg->data.result;
      }
    }
    if (done() || finished_) return {};
    if (base::Error err = ctx_.Err()) return fail(err);
    auto now = Clock::now();
    int wait_ms = 1000;
    if (stall_ > base::Duration::zero()) {
      auto deadline = last_activity_ + std::chrono::duration_cast<Clock::duration>(stall_);
      if (now >= deadline) {
        return fail(base::Errorf("%w: no data received for %v", ErrStalled, stall_));
      }
      auto left_ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
      wait_ms = static_cast<int>(std::clamp<int64_t>(left_ms, 1, 1000));
    }
    mc = curl_multi_poll(multi_, nullptr, 0, wait_ms, nullptr);
    if (mc != CURLM_OK) return fail(base::Errorf("%s", curl_multi_strerror(mc)));
  }
}

base::Error transfer::awaitHeaders() {
  if (base::Error err = drive([this] { return headers_done_; })) return err;
  if (headers_done_) return {};
  return fail(result_ != CURLE_OK ? curlError(result_)
                                  : base::Errorf("connection closed before response headers"));
}

base::Result<size_t> transfer::Read(std::span<uint8_t> buf) {
  if (closed_) return base::Errorf("read on closed response body");
  if (buf.empty()) return size_t{0};
  if (buffered() == 0) {
    if (err_) return err_;
    if (!finished_) {
      if (base::Error err = drive([this] { return buffered() > 0; })) return err;
    }
    if (buffered() == 0) {
      if (result_ != CURLE_OK) return fail(curlError(result_));
      release();
      return size_t{0};
    }
  }
  size_t n = std::min(buf.size(), buffered());
  std::memcpy(buf.data(), buf_.data() + pos_, n);
  pos_ += n;
  if (paused_ && buffered() < kBodyBuffer) {
    paused_ = false;
    // May hand over the held chunk at once, through onWrite.
    CURLcode code = curl_easy_pause(easy_, CURLPAUSE_CONT);
    // Kept for the next Read; the bytes copied now are still good.
    if (code != CURLE_OK) (void)fail(curlError(code));
  }
  return n;
}

base::Error transfer::fail(base::Error err) {
  if (!err_) err_ = std::move(err);
  release();
  return err_;
}

base::Error transfer::curlError(CURLcode code) const {
  std::string detail = errbuf_[0] != '\0' ? std::string(errbuf_) : curl_easy_strerror(code);
  if (code == CURLE_PARTIAL_FILE) return base::Errorf("%w: %s", base::ErrUnexpectedEOF, detail);
  return base::Errorf("%s", detail);
}

void transfer::release() {
  if (multi_ == nullptr) return;
  // After Stop the callback cannot wake a multi handle another transfer owns.
  wake_.Stop();
  if (easy_ != nullptr) {
    // An unfinished transfer's connection is closed rather than kept.
    curl_multi_remove_handle(multi_, easy_);
    curl_easy_cleanup(easy_);
    easy_ = nullptr;
  }
  curl_slist_free_all(headers_);
  headers_ = nullptr;
  pool_->give(multi_);
  multi_ = nullptr;
  buf_.clear();
  buf_.shrink_to_fit();
  pos_ = 0;
  paused_ = false;
}

class curlTransport final : public transport {
 public:
  explicit curlTransport(const Options& options)
      : options_(options), pool_(std::make_shared<multiPool>()) {}

  base::Result<hopResponse> roundTrip(const hop& h) override {
    auto t = std::make_unique<transfer>(pool_, h, options_);
    if (base::Error err = t->start(h, options_)) return err;
    if (base::Error err = t->awaitHeaders()) return err;
    hopResponse r;
    r.statusCode = t->statusCode();
    r.reason = t->reason();
    r.header = t->takeHeaders();
    r.body = std::move(t);
    return r;
  }

 private:
  const Options& options_;
  std::shared_ptr<multiPool> pool_;
};

}  // namespace

std::unique_ptr<transport> newTransport(const Options& options) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  return std::make_unique<curlTransport>(options);
}

}  // namespace httpclient
