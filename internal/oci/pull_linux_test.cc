// Pulls from the real registry peer (TLS, token auth, blobs redirected to a
// second host), compared with what umoci unpacks from the same images; and
// the in-progress guard against an in-process registry that holds a blob back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/ssl.hpp>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "internal/base/test_tempdir.h"
#include "internal/hostfile/hostfile.h"
#include "internal/oci/registry.h"
#include "internal/oci/store.h"
#include "internal/oci/store_internal.h"
#include "internal/oci/test_util.h"
#include "internal/oci/testregistry.h"
#include "tests/registry/registry_fixture.h"

namespace oci {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

using base::testing::TempDir;

using testing::readAll;

// A file that cannot be opened reads as an empty string, not as an error. A caller that must tell
// the two apart checks the size, as the layer check in IndexMatchesUmociUnpack does before it
// looks into the tar header.
std::string readHostFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// One node as both sides describe it.
struct Node {
  // Both walks set 'd' for a directory, 'l' for a symlink and 'f' for whatever is left. Perm stays
  // 0 for a symlink on both sides, so the mode that lstat reports for a link never counts as a
  // difference.
  char Kind = '?';
  uint32_t Perm = 0;  // 07777
  uint32_t UID = 0, GID = 0;
  std::string Content;  // file bytes or link target
  friend bool operator==(const Node&, const Node&) = default;
};

// Lets a failed comparison print the node. std::oct stays in force on the stream, so std::dec must
// come back before the owner: a file of mode 0644 owned by 1000:1000 prints as "f 644 1000:1000 "
// and then at most 60 bytes of its content.
std::ostream& operator<<(std::ostream& os, const Node& n) {
  return os << n.Kind << " " << std::oct << n.Perm << std::dec << " " << n.UID << ":" << n.GID << " "
            << n.Content.substr(0, 60);
}

// Descends depth first and records nodes under their absolute paths; the root itself gets no
// entry, which matches walkHost. The function returns void because ASSERT_TRUE needs that. A
// failed assertion leaves just the current call, so an outer directory goes on and the skipped
// nodes are simply absent from out.
void walkTree(const imagefs::DirPtr& dir, const std::string& path, std::map<std::string, Node>& out) {
  base::Result<std::vector<imagefs::DirEnt>> ents = dir->ReadDir();
  ASSERT_TRUE(ents) << path;
  for (const imagefs::DirEnt& e : *ents) {
    // Joining at the root needs its own case: "/" and etc give "/etc", while "/etc" and arch give
    // "/etc/arch". Without it the keys would start with "//" and match nothing from walkHost.
    std::string p = path == "/" ? "/" + e.Name : path + "/" + e.Name;
    base::Result<imagefs::Entry> ent = dir->Lookup(e.Name);
    ASSERT_TRUE(ent) << p;
    Node n;
    if (ent->Dir) {
      n = {'d', ent->Dir->Stat() & 07777, ent->Dir->Owner().UID, ent->Dir->Owner().GID, ""};
      out[p] = n;
      walkTree(ent->Dir, p, out);
    } else if (ent->Symlink) {
      out[p] = {'l', 0, ent->Symlink->Owner().UID, ent->Symlink->Owner().GID, ent->Symlink->Target()};
    } else {
      out[p] = {'f', ent->File->Stat().Mode & 07777, ent->File->Owner().UID, ent->File->Owner().GID,
                readAll(*ent->File)};
    }
  }
}

// Brings the keys into walkTree's form by cutting root off the front: with root /t/u the file
// /t/u/etc/a becomes /etc/a. root must therefore have no trailing slash, or the keys would lose
// their leading one. The iterator does not enter symlinked directories by default, so a link to a
// directory is a single node.
std::map<std::string, Node> walkHost(const std::string& root) {
  std::map<std::string, Node> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    std::string host = it->path().string();
    std::string p = host.substr(root.size());
    struct stat st;
    // lstat describes the link itself; stat would record the type and owner of its target and
    // would fail on a dangling link.
    if (::lstat(host.c_str(), &st) != 0) continue;
    Node n;
    n.UID = st.st_uid;
    n.GID = st.st_gid;
    if (S_ISDIR(st.st_mode)) {
      n.Kind = 'd';
      n.Perm = st.st_mode & 07777;
    } else if (S_ISLNK(st.st_mode)) {
      n.Kind = 'l';
      n.Content = fs::read_symlink(it->path()).string();
    } else {
      n.Kind = 'f';
      n.Perm = st.st_mode & 07777;
      n.Content = readHostFile(host);
    }
    out[p] = n;
  }
  return out;
}

// Gives a test a store whose images and shared cache both lie below one temporary directory, so
// nothing carries over from an earlier run. When registryfixture::Get() yields null, SetUp stops
// early and store_ stays null, which is why the TEST_F bodies begin by returning on a null fx_.
// Reset runs before and after a test to keep its tampering and recorded requests out of the next
// one.
class PullTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fx_ = registryfixture::Get();
    if (fx_ == nullptr) return;
    fx_->Reset();
    ::setenv("VELK_OCI_SHARED_CACHE_DIR", hostfile::Join(dir_.path(), "shared").c_str(), 1);
    httpclient::Options o;
    o.CABundle = fx_->CABundle;
    store_ = std::make_unique<Store>(hostfile::Join(dir_.path(), "images"), httpclient::NewClient(o));
  }
  void TearDown() override {
    ::unsetenv("VELK_OCI_SHARED_CACHE_DIR");
    if (fx_ != nullptr) fx_->Reset();
  }

  // Pulls with a default context and, if events is given, appends the status of the reported
  // events in order. The callback holds the bare pointer, so the vector must outlive the call.
  // Calls that share a vector add to it, and a test has to clear it before comparing a later pull
  // on its own.
  base::Result<client::ImageState> pull(const std::string& name, const std::string& ref,
                                        std::vector<std::string>* events = nullptr) {
    PullOptions o;
    if (events) o.Report = [events](client::ProgressEvent ev) { events->push_back(ev.Status); };
    return store_->Pull({}, name, ref, o);
  }

  const registryfixture::Fixture* fx_ = nullptr;
  // Members are destroyed in reverse order, so store_ is gone before the directory that holds its
  // images.
  TempDir dir_;
  std::unique_ptr<Store> store_;
};

// Pulls the five fixture images and compares the tree the store opens with the one umoci unpacked,
// node by node. After that it checks the parsed configuration, the layer files on disk and what
// the blob host saw.
TEST_F(PullTest, IndexMatchesUmociUnpack) {
  if (fx_ == nullptr) return;
  for (std::string role : {"oci", "docker", "plain", "index", "list"}) {
    SCOPED_TRACE(role);
    base::Result<client::ImageState> st = pull(role, fx_->Images.at(role));
    // A failed pull is recorded without ending the test, so the remaining roles still run.
    if (!st) {
      ADD_FAILURE() << st.error().message();
      continue;
    }
    EXPECT_EQ(st->Status, "downloaded");
    EXPECT_EQ(st->SourceKind, "oci");
    base::Result<Image> img = store_->Open(role);
    ASSERT_TRUE(img) << img.error().message();
    EXPECT_EQ(img->Architecture, "amd64");
    std::map<std::string, Node> got;
    walkTree(img->RootFS, "/", got);
    std::map<std::string, Node> want = walkHost(fx_->UnpackedDir(role));
    // With an empty expected tree the first loop below would pass without having compared
    // anything.
    ASSERT_FALSE(want.empty());
    // The comparison runs both ways: this loop finds nodes that are missing or that differ in
    // kind, mode, owner or content, and the one after it finds nodes that umoci did not unpack.
    for (const auto& [path, node] : want) {
      auto it = got.find(path);
      if (it == got.end()) {
        ADD_FAILURE() << "missing " << path;
        continue;
      }
      EXPECT_EQ(it->second, node) << path;
    }
    for (const auto& [path, node] : got) {
      EXPECT_TRUE(want.count(path)) << "extra " << path << " " << node;
    }
  }
  base::Result<Image> img = store_->Open("oci");
  ASSERT_TRUE(img) << img.error().message();
  EXPECT_EQ(img->Config.Entrypoint, std::vector<std::string>{"/bin/tool"});
  EXPECT_EQ(img->Config.Cmd, (std::vector<std::string>{"--flag", "x y"}));
  EXPECT_EQ(img->Config.WorkingDir, "/data");
  EXPECT_EQ(img->Config.User, "1000:1000");
  EXPECT_EQ(img->Config.Labels.size(), 2u);
  EXPECT_FALSE(img->Config.Env.empty());

  // Layers are stored uncompressed, the per-image blobs directory stays empty.
  std::string dir = hostfile::Join(hostfile::Join(dir_.path(), "images"), "oci");
  EXPECT_TRUE(fs::is_empty(hostfile::Join(dir, "blobs")));
  for (const std::string& layer : fx_->Details.at("oci").Layers) {
    // substr(7) drops "sha256:", leaving the hex digits that name the layer file.
    std::string tar = readHostFile(hostfile::Join(hostfile::Join(dir, "layers"), layer.substr(7) + ".tar"));
    // A tar header fills one 512-byte block and has its magic at offset 257. A missing file reads
    // as empty, so this has to stop the test before substr(257, 5), which throws when the offset
    // lies past the end.
    ASSERT_GE(tar.size(), 512u) << layer;
    EXPECT_EQ(tar.substr(257, 5), "ustar") << layer;
  }
  // No Authorization header reached the blob host.
  std::vector<registryfixture::BlobHostRequest> blobs = fx_->BlobHostRequests();
  // Without a recorded request the loop over the headers would prove nothing.
  EXPECT_FALSE(blobs.empty());
  for (const auto& r : blobs) EXPECT_EQ(r.Authorization, "") << r.Path;
}

TEST_F(PullTest, ListPlatformByDigestAndATamperedOneIsRejected) {
  if (fx_ == nullptr) return;
  const registryfixture::Image& index = fx_->Details.at("index");
  base::Result<client::ImageState> st = pull("idx", index.Reference);
  ASSERT_TRUE(st) << st.error().message();
  base::Result<Image> img = store_->Open("idx");
  ASSERT_TRUE(img);
  base::Result<imagefs::Entry> arch = imagefs::LookupPath(img->RootFS, "/etc/arch");
  ASSERT_TRUE(arch && arch->File);
  EXPECT_THAT(readAll(*arch->File), HasSubstr("amd64"));
  std::vector<registryfixture::RegistryRequest> reqs = fx_->RegistryRequests();
  // fetchManifest asks for the tag first and then for the chosen platform by its digest. The test
  // looks for that second request by its full URI, since the file content alone would not show how
  // the manifest was named.
  bool byDigest = false;
  for (const auto& r : reqs)
    byDigest |= r.URI == "/v2/" + index.Repository + "/manifests/" + index.Platforms.at("amd64");
  EXPECT_TRUE(byDigest);

  // A cache of its own, or the pulls would restore the entry made above.
  ::setenv("VELK_OCI_SHARED_CACHE_DIR", hostfile::Join(dir_.path(), "shared2").c_str(), 1);
  for (std::string role : {"index", "list"}) {
    // The index or list itself still arrives intact here; what changes is the platform manifest it
    // points to. checkContent compares that body with the digest from the list, so the pull has to
    // fail before any layer is asked for.
    fx_->TamperManifest(fx_->Details.at(role).Platforms.at("amd64"));
    st = pull("tampered-" + role, fx_->Images.at(role));
    ASSERT_FALSE(st) << role;
    EXPECT_THAT(st.error().message(),
                HasSubstr("digest mismatch for " + fx_->Details.at(role).Platforms.at("amd64")));
  }

  // A reference by digest pulls that manifest.
  fx_->Reset();
  const registryfixture::Image& oci = fx_->Details.at("list");
  // ParseImageRef puts the part after "@" in the place of the tag. The Reset above matters,
  // because this list leads to the amd64 manifest that was tampered with in the loop. Source must
  // keep the reference as it was given, digest included.
  std::string byRef = fx_->Registry + "/" + oci.Repository + "@" + oci.Digest;
  st = pull("pinned", byRef);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(st->Source, byRef);
}

TEST_F(PullTest, TokenAfter401AndTheTextOfASecond401) {
  if (fx_ == nullptr) return;
  base::Result<client::ImageState> st = pull("a", fx_->Images.at("index"));
  ASSERT_TRUE(st) << st.error().message();
  std::vector<registryfixture::RegistryRequest> reqs = fx_->RegistryRequests();
  // The first request carries no token and gets a 401; registryContext::Do then fetches a token
  // and repeats the same URI. The equal URIs show that the second request is that repetition and
  // not the next step of the pull.
  ASSERT_GE(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].Status, 401);
  EXPECT_EQ(reqs[1].Status, 200);
  EXPECT_EQ(reqs[0].URI, reqs[1].URI);
  std::vector<registryfixture::TokenRequest> tokens = fx_->TokenRequests();
  ASSERT_EQ(tokens.size(), 1u);  // the token serves the whole pull
  EXPECT_EQ(tokens[0].Service, fx_->Service);
  EXPECT_THAT(tokens[0].Scopes, ElementsAre("repository:" + fx_->Details.at("index").Repository + ":pull"));
  EXPECT_EQ(tokens[0].Authorization, "");

  fx_->Reset();
  // The steps from here on use images that no earlier step pulled successfully. The index image is
  // in the shared cache by now and would be restored without asking the registry, so the token
  // mode would go untested.
  fx_->SetTokenMode("insufficient");
  st = pull("b", fx_->Images.at("docker"));
  ASSERT_FALSE(st);
  // Do authorizes once per call, so the second 401 becomes the error, with the status line first
  // and the trimmed response body in parentheses.
  EXPECT_EQ(st.error().message(),
            "registry request failed: 401 Unauthorized "
            "({\"errors\":[{\"code\":\"UNAUTHORIZED\",\"message\":\"authentication required\",\"detail\":"
            "[{\"Type\":\"repository\",\"Class\":\"\",\"Name\":\"" +
                fx_->Details.at("docker").Repository + "\",\"Action\":\"pull\"}]}]})");

  fx_->Reset();
  fx_->SetTokenMode("status", -1, 503);
  st = pull("c", fx_->Images.at("docker"));
  ASSERT_FALSE(st);
  // A failed token request is reported by its status alone; authorize closes the response without
  // reading the body.
  EXPECT_EQ(st.error().message(), "token request failed: 503 Service Unavailable");

  fx_->Reset();
  // authorize takes access_token when the token field is empty, and the pull has to work with
  // either.
  fx_->SetTokenMode("access_token");
  st = pull("d", fx_->Images.at("list"));
  EXPECT_TRUE(st) << st.error().message();
}

// Follows one bad layer through its consequences: the error text, the blob cache, the leftovers on
// disk and the state stored under the name. It then tells a lasting server failure from a single
// one that the retry covers.
TEST_F(PullTest, CorruptBlobFailsUncachedAndTheNameReportsError) {
  if (fx_ == nullptr) return;
  const registryfixture::Image& img = fx_->Details.at("list");
  const std::string layer = img.Layers.back();
  fx_->CorruptBlob(layer);
  base::Result<client::ImageState> st = pull("x", img.Reference);
  ASSERT_FALSE(st);
  // A digest mismatch is a contentErr, which is not tried again. The digest appears twice because
  // the caller names the layer and the download names it once more in its own message.
  EXPECT_THAT(st.error().message(), HasSubstr("fetch layer " + layer + ": digest mismatch for " + layer));
  std::string blobs = hostfile::Join(hostfile::Join(dir_.path(), "shared"), "_blobs");
  EXPECT_FALSE(fs::exists(hostfile::Join(blobs, layer.substr(7))));
  // The configuration blob matched its digest and stays cached although the pull as a whole
  // failed, so a later attempt can use it.
  EXPECT_TRUE(fs::exists(hostfile::Join(blobs, img.Config.substr(7))));
  for (const auto& e : fs::directory_iterator(blobs)) {
    EXPECT_FALSE(e.path().string().ends_with(".tmp")) << e.path();
  }
  base::Result<client::ImageState> got = store_->Get("x");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Status, "error");
  EXPECT_EQ(got->Error, st.error().message());

  // A blob host failure on both attempts also ends the pull.
  fx_->Reset();
  // Without a count the failure persists, and the one retry a blob gets meets it again.
  fx_->FailBlob(layer, 500);
  st = pull("x", img.Reference);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("registry request failed: 500"));
  // One failure is retried.
  fx_->Reset();
  // With a count of 1 the first attempt fails and the second gets the real bytes. The success must
  // also clear the error that the failed pulls left under this name.
  fx_->FailBlob(layer, 500, 1);
  st = pull("x", img.Reference);
  ASSERT_TRUE(st) << st.error().message();
  got = store_->Get("x");
  EXPECT_EQ(got->Status, "downloaded");
  EXPECT_EQ(got->Error, "");
}

// Takes one source through three outcomes: a fresh download with no events, a restore from the
// shared cache for a second name, and reuse in place for the name that already has it. The last
// two must not touch the registry or the token server.
TEST_F(PullTest, SecondNameRestoresWithoutTheRegistry) {
  if (fx_ == nullptr) return;
  std::vector<std::string> events;
  base::Result<client::ImageState> st = pull("first", fx_->Images.at("index"), &events);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(events.empty());  // a fresh download reports nothing

  // Forgets the requests of the first pull, so the two emptiness checks below speak of the second
  // pull alone.
  fx_->Reset();
  st = pull("second", fx_->Images.at("index"), &events);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_THAT(events, ElementsAre("restored", "downloaded"));
  EXPECT_TRUE(fx_->RegistryRequests().empty());
  EXPECT_TRUE(fx_->TokenRequests().empty());
  base::Result<Image> img = store_->Open("second");
  ASSERT_TRUE(img) << img.error().message();
  // The restored image lives in a directory of its own name rather than pointing at the first
  // one's.
  EXPECT_EQ(img->RootFSDir, hostfile::Join(hostfile::Join(dir_.path(), "images"), "second"));

  events.clear();
  st = pull("first", fx_->Images.at("index"), &events);
  ASSERT_TRUE(st);
  EXPECT_THAT(events, ElementsAre("available", "downloaded"));
  EXPECT_TRUE(fx_->RegistryRequests().empty());

  // A failed pull of another source leaves the image in place.
  fx_->FailBlob(fx_->Details.at("docker").Config, 404);
  // The docker image has not been pulled in this test, so it has to come from the registry and
  // runs into the failing configuration blob. The state must still describe the index image,
  // unlike for a name that never had an image, whose status becomes "error".
  st = pull("first", fx_->Images.at("docker"));
  ASSERT_FALSE(st);
  base::Result<client::ImageState> got = store_->Get("first");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Status, "downloaded");
  EXPECT_EQ(got->Source, fx_->Images.at("index"));
  EXPECT_TRUE(store_->Open("first"));
}

// The in-process registry over TLS, so that a test can hold a blob back.
class TLSRegistry {
 public:
  // Makes a throwaway certificate authority and a server certificate signed by it with the openssl
  // command line tool, then starts the registry on them. If the tool fails, ok_ stays false and
  // reg_ stays null, so a test must check ok() before it calls reg().
  TLSRegistry() {
    // The registry is reached by address, and a certificate check matches an address against the
    // IP entries of subjectAltName, not against the common name.
    std::ofstream(dir_ + "/ext.cnf") << "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n";
    std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    std::string cmd =
        "cd " + dir_ + " && openssl req -x509" + key +
        " -keyout ca.key -out ca.pem -subj /CN=oci-test-ca -days 2 && openssl req" + key +
        " -keyout server.key -out server.csr -subj /CN=127.0.0.1 && openssl x509 -req -in "
        "server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 -extfile ext.cnf";
    // The parentheses make the && chain one command for the redirection, so the log gets the
    // output of all three steps. The status is 0 only if they all succeeded.
    ok_ = std::system(("(" + cmd + ") >" + dir_ + "/openssl.log 2>&1").c_str()) == 0;
    if (!ok_) return;
    ctx_.use_certificate_chain_file(dir_ + "/server.pem");
    ctx_.use_private_key_file(dir_ + "/server.key", boost::asio::ssl::context::pem);
    // The factory wraps a plain socket in TLS and returns null when the handshake fails. It
    // captures this to reach ctx_, so the object has to outlive the registry.
    reg_ = std::make_unique<testing::FakeRegistry>(
        [this](boost::asio::ip::tcp::socket s,
               const std::atomic<bool>& stopping) -> std::unique_ptr<httpclient::testing::Stream> {
          auto t = std::make_unique<Stream>(std::move(s), ctx_, stopping);
          if (!t->Handshake()) return nullptr;
          return t;
        },
        "https");
  }
  ~TLSRegistry() { reg_.reset(); }
  bool ok() const { return ok_; }
  std::string CABundle() const { return dir_ + "/ca.pem"; }
  testing::FakeRegistry& reg() { return *reg_; }

 private:
  class Stream final : public httpclient::testing::Stream {
   public:
    Stream(boost::asio::ip::tcp::socket s, boost::asio::ssl::context& ctx, const std::atomic<bool>& stopping)
        : s_(std::move(s), ctx), stopping_(stopping) {}
    bool Handshake() {
      boost::system::error_code ec;
      s_.handshake(boost::asio::ssl::stream_base::server, ec);
      return !ec;
    }
    size_t ReadSome(char* buf, size_t len, boost::system::error_code& ec) override {
      return httpclient::testing::ReadUntilStopped(s_, s_.lowest_layer(), buf, len, ec, stopping_);
    }
    void Write(std::string_view data, boost::system::error_code& ec) override {
      boost::asio::write(s_, boost::asio::buffer(data.data(), data.size()), ec);
    }

   private:
    boost::asio::ssl::stream<boost::asio::ip::tcp::socket> s_;
    const std::atomic<bool>& stopping_;
  };

  TempDir tmp_;
  // Initialised from tmp_ and therefore declared after it. In the same way ctx_ comes before reg_,
  // whose streams hold a reference to it.
  const std::string dir_ = tmp_.path();
  bool ok_ = false;
  boost::asio::ssl::context ctx_{boost::asio::ssl::context::tls_server};
  std::unique_ptr<testing::FakeRegistry> reg_;
};

// Holds the first pull inside a blob request, which pins the name in the downloading state for as
// long as the test needs. Against that fixed state it checks a pull of the same name, a pull of
// another name with the same source, and last that the held pull completes normally.
TEST(PullGuard, ASecondPullOfADownloadingNameFailsAtOnceAnotherNameWaitsTillCancelled) {
  TLSRegistry tls;
  ASSERT_TRUE(tls.ok());
  TempDir dir;
  ::setenv("VELK_OCI_SHARED_CACHE_DIR", hostfile::Join(dir.path(), "shared").c_str(), 1);
  std::string layer =
      testing::gzipOf(testing::makeTar({{"etc/", "", "", 0755}, {"etc/hello", "hi\n", "", 0644}}));
  tls.reg().AddImage("test/img", "v1", R"({"architecture":"amd64","config":{"Env":["A=1"]}})",
                     {{"application/vnd.oci.image.layer.v1.tar+gzip", layer}});
  std::mutex mu;
  std::condition_variable cv;
  bool blocked = false, release = false;
  // Runs on the registry's side when a blob is asked for: it reports that the pull got this far
  // and then blocks the answer. The wait has a predicate, so blob requests that come after the
  // release pass straight through.
  tls.reg().OnBlob([&] {
    std::unique_lock lock(mu);
    blocked = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  });

  httpclient::Options o;
  o.CABundle = tls.CABundle();
  Store store(hostfile::Join(dir.path(), "images"), httpclient::NewClient(o));
  std::string ref = tls.reg().Host() + "/test/img:v1";
  // A placeholder error that the thread overwrites. first may be read only after the join in
  // finishFirst, as nothing else orders the two threads' access to it.
  base::Result<client::ImageState> first = base::Error::New("not run");
  std::thread t([&] { first = store.Pull({}, "img", ref); });
  // Out of the test on any path, a failed assertion included, the held blob
  // goes and the first pull is joined: a joinable thread would end the
  // program, and the registry would wait for the blob for ever.
  auto finishFirst = [&] {
    {
      std::lock_guard lock(mu);
      release = true;
    }
    cv.notify_all();
    if (t.joinable()) t.join();
  };
  // Declared after the thread, so its destructor runs before the thread's. finishFirst may already
  // have run by then; setting release again is harmless and joinable() prevents a second join.
  struct onExit {
    std::function<void()> f;
    ~onExit() { f(); }
  } guard{finishFirst};
  {
    // Without this wait the pull below could start before the one on the thread and become the
    // downloader itself, and would then block on the held blob.
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return blocked; }))
        << "the first pull never reached the blob";
  }
  base::Result<client::ImageState> second = store.Pull({}, "img", ref);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "image \"img\" download already in progress");
  base::Result<client::ImageState> during = store.Get("img");
  ASSERT_TRUE(during);
  EXPECT_EQ(during->Status, "downloading");

  // Another name of the source waits for that download, but no longer than
  // its client does.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The future gives a wait with a time limit, which join() does not have.
  std::promise<base::Result<client::ImageState>> otherDone;
  std::future<base::Result<client::ImageState>> otherResult = otherDone.get_future();
  // The init-capture gives the lambda its own copy of ctx, which is a structured binding here.
  // Everything else is taken by reference and stays alive because other is joined below.
  std::thread other([&, ctx = ctx] { otherDone.set_value(store.Pull(ctx, "other", ref)); });
  cancel();
  // Only a hang detector: the wait ends with the cancellation.
  bool left = otherResult.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  // If the pull ignored its cancellation, it is still waiting for the first download. Letting that
  // one finish gives the join below a chance to return, and the test fails by its expectation
  // instead of hanging.
  if (!left) finishFirst();
  other.join();
  EXPECT_TRUE(left) << "the waiting pull outlived its cancellation";
  base::Result<client::ImageState> waited = otherResult.get();
  ASSERT_FALSE(waited);
  EXPECT_TRUE(base::Is(waited.error(), base::ErrCanceled)) << waited.error().message();
  // The cancelled name is kept with an error status, so a client that asks later does not see a
  // download still running.
  base::Result<client::ImageState> otherState = store.Get("other");
  ASSERT_TRUE(otherState);
  EXPECT_EQ(otherState->Status, "error");

  // Joins the first pull, which makes first readable. Its success shows that neither the refused
  // pull nor the cancelled one disturbed it.
  finishFirst();
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->Status, "downloaded");
  base::Result<Image> img = store.Open("img");
  ASSERT_TRUE(img) << img.error().message();
  EXPECT_EQ(img->Config.Env, std::vector<std::string>{"A=1"});
  base::Result<imagefs::Entry> hello = imagefs::LookupPath(img->RootFS, "/etc/hello");
  ASSERT_TRUE(hello && hello->File);
  EXPECT_EQ(readAll(*hello->File), "hi\n");
  ::unsetenv("VELK_OCI_SHARED_CACHE_DIR");
}

// The registry's test/img:v1, one layer holding /etc/hello, and a store at
// root that trusts the registry.
std::unique_ptr<Store> helloImageStore(TLSRegistry& tls, const std::string& root) {
  std::string layer = testing::gzipOf(testing::makeTar({{"etc/", "", "", 0755}, {"etc/hello", "hi\n", "", 0644}}));
  tls.reg().AddImage("test/img", "v1", R"({"architecture":"amd64"})",
                     {{"application/vnd.oci.image.layer.v1.tar+gzip", layer}});
  httpclient::Options o;
  o.CABundle = tls.CABundle();
  return std::make_unique<Store>(root, httpclient::NewClient(o));
}

TEST(PullCache, AnUnwritableSharedCacheIsSkippedAndTheImageStillMade) {
  TLSRegistry tls;
  ASSERT_TRUE(tls.ok());
  TempDir dir;
  // Below a regular file: no directory can be made there, even by root.
  std::ofstream(hostfile::Join(dir.path(), "file")) << "x";
  ::setenv("VELK_OCI_SHARED_CACHE_DIR", hostfile::Join(dir.path(), "file/shared").c_str(), 1);
  std::unique_ptr<Store> store = helloImageStore(tls, hostfile::Join(dir.path(), "images"));
  std::vector<client::ProgressEvent> events;
  PullOptions opts;
  opts.Report = [&](client::ProgressEvent ev) { events.push_back(ev); };
  base::Result<client::ImageState> st = store->Pull({}, "img", tls.reg().Host() + "/test/img:v1", opts);
  ASSERT_TRUE(st) << st.error().message();
  // The event reports the skipped cache and is not a failure: Pull itself succeeds and the image
  // opens below.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Status, "cache-skipped");
  EXPECT_THAT(events[0].Error, HasSubstr("shared image cache not written: mkdir "));
  base::Result<Image> img = store->Open("img");
  ASSERT_TRUE(img) << img.error().message();
  base::Result<imagefs::Entry> hello = imagefs::LookupPath(img->RootFS, "/etc/hello");
  ASSERT_TRUE(hello && hello->File);
  EXPECT_EQ(readAll(*hello->File), "hi\n");
  // The blobs fetched for the build are not kept, nor is a blob cache made.
  std::string imgDir = hostfile::Join(hostfile::Join(dir.path(), "images"), "img");
  EXPECT_TRUE(fs::is_empty(hostfile::Join(imgDir, "blobs")));
  // Beside the image, only the folder of the builds' lock files.
  EXPECT_THAT(testing::listNames(hostfile::Join(dir.path(), "images")), ElementsAre(kLockDirName, "img"));

  // An image configuration past the cap is refused as it streams.
  ::setenv("VELK_OCI_SHARED_CACHE_DIR", hostfile::Join(dir.path(), "shared").c_str(), 1);
  // The padding alone has kMaxConfigSize bytes, so the JSON around it pushes the document past the
  // limit. The digest is right, which leaves the size as the sole reason to refuse it.
  std::string huge = R"({"architecture":"amd64","pad":")" + std::string(kMaxConfigSize, 'x') + "\"}";
  tls.reg().AddImage("test/huge", "v1", huge, {});
  st = store->Pull({}, "huge", tls.reg().Host() + "/test/huge:v1");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "fetch config blob: blob " + testing::digestOf(huge) + " is larger than " +
                                      std::to_string(kMaxConfigSize) + " bytes");
  ::unsetenv("VELK_OCI_SHARED_CACHE_DIR");
}

// With no user cache folder the shared cache falls back to the temporary
// folder, which every user may write: a root there that others may change
// is neither restored from nor written.
TEST(PullCache, AFallbackCacheOthersMayWriteIsSkipped) {
  TLSRegistry tls;
  ASSERT_TRUE(tls.ok());
  TempDir dir;
  std::string saved[3];
  const char* names[] = {"HOME", "XDG_CACHE_HOME", "TMPDIR"};
  // An unset variable and an empty one are both saved as an empty string, and restore unsets both.
  for (int i = 0; i < 3; ++i) saved[i] = std::getenv(names[i]) ? std::getenv(names[i]) : "";
  ::unsetenv("HOME");
  ::unsetenv("XDG_CACHE_HOME");
  ::unsetenv("VELK_OCI_SHARED_CACHE_DIR");
  ::setenv("TMPDIR", dir.path().c_str(), 1);
  // Puts the environment back on any way out, including the early return of a failed ASSERT, since
  // other tests in the process read the same variables.
  struct restore {
    std::string* saved;
    const char** names;
    ~restore() {
      for (int i = 0; i < 3; ++i) {
        if (saved[i].empty()) {
          ::unsetenv(names[i]);
        } else {
          ::setenv(names[i], saved[i].c_str(), 1);
        }
      }
    }
  } restoreEnv{saved, names};
  const std::string planted = hostfile::Join(dir.path(), "velk-oci-cache");
  // Makes sure that the directory prepared below is the one the store will pick; otherwise the
  // checks on it would pass for the wrong reason.
  ASSERT_EQ(sharedRoot(), planted);
  fs::create_directories(planted);
  fs::permissions(planted, fs::perms::all);
  std::unique_ptr<Store> store = helloImageStore(tls, hostfile::Join(dir.path(), "images"));
  std::vector<client::ProgressEvent> events;
  PullOptions opts;
  opts.Report = [&](client::ProgressEvent ev) { events.push_back(ev); };
  ASSERT_TRUE(store->Pull({}, "img", tls.reg().Host() + "/test/img:v1", opts));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Status, "cache-skipped");
  // fs::perms::all is mode 0777, which the message quotes. The pull still succeeds, and the empty
  // directory below shows that nothing was written there.
  EXPECT_THAT(events[0].Error, HasSubstr(planted + " is writable by others (mode 0777)"));
  EXPECT_TRUE(fs::is_empty(planted));
  // The daemon's own fallback, made by it, is used.
  fs::remove_all(planted);
  events.clear();
  // Nothing was cached by the first pull, so this is a fresh download for a new name, and no event
  // means that the cache was written this time.
  ASSERT_TRUE(store->Pull({}, "img2", tls.reg().Host() + "/test/img:v1", opts));
  EXPECT_TRUE(events.empty());
  // owner_all is mode 0700: the directory made by the store gives no access to group or others,
  // which is what lets it be used.
  EXPECT_EQ(fs::status(planted).permissions(), fs::perms::owner_all);
  EXPECT_FALSE(fs::is_empty(planted));
}

}  // namespace
}  // namespace oci
