// CVMFS pulls from the real-format repository on the loopback mirror: the
// container root found and walked through its nested catalogs, the index
// cache hit at an unchanged root hash and missed after a republication, the
// deploy environment, and prefetch into the packed file with its progress,
// its failures and its cancellation against a slow mirror.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "internal/base/sha256.h"
#include "internal/cvmfs/mirror_linux.h"
#include "internal/hostfile/hostfile.h"
#include "internal/oci/cvmfs_import.h"
#include "internal/oci/deploy.h"
#include "internal/oci/store.h"
#include "internal/oci/test_util.h"

namespace oci {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

constexpr std::string_view kRepo = "containers.test";
// The container root inside kRepo. Cutting this prefix from a repository path gives the guest
// path.
constexpr std::string_view kRoot = "/tools/tool_1.0/tool_1.0.simg";

using testing::readAll;

// Returns a marker naming the path when there is no such file, so a failed comparison shows which
// one was missing and the test can go on.
std::string fileText(const imagefs::DirPtr& root, const std::string& path) {
  base::Result<imagefs::Entry> e = imagefs::LookupPath(root, path);
  if (!e || !e->File) return "<missing " + path + ">";
  return readAll(*e->File);
}

// Runs pulls through a store with its own image directory and its own shared cache, so no test
// sees another's entries. The mirror is one object for the whole process, hence the reset both
// before and after each test.
class CVMFSPullTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mirror_ = &cvmfs::Mirror::Get();
    mirror_->reset();
    shared_ = dir_.join("shared");
    ::setenv("VELK_OCI_SHARED_CACHE_DIR", shared_.c_str(), 1);
    store_ = std::make_unique<Store>(dir_.join("images"), mirror_->http());
  }
  void TearDown() override {
    mirror_->reset();
    ::unsetenv("VELK_OCI_SHARED_CACHE_DIR");
  }

  // The default names the directory above the .simg root, so a pull has to find the root itself.
  std::string source(std::string_view path = "/tools/tool_1.0") const { return mirror_->target(kRepo, path); }

  // Appends the progress events to the caller's vector, so a vector used for several pulls must be
  // cleared between them.
  base::Result<client::ImageState> pull(const std::string& name, const std::string& src,
                                        std::vector<client::ProgressEvent>* events = nullptr, bool prefetch = false,
                                        int workers = 0) {
    PullOptions o;
    o.Prefetch = prefetch;
    o.PrefetchWorkers = workers;
    if (events) o.Report = [events](client::ProgressEvent ev) { events->push_back(ev); };
    return store_->Pull({}, name, src, o);
  }

  std::vector<std::string> statuses(const std::vector<client::ProgressEvent>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) {
      // Joins a run of "downloading" into one entry, since the number of progress reports depends
      // on timing. Other repeats stay: downloading, downloading, downloaded, downloaded becomes
      // downloading, downloaded, downloaded.
      if (out.empty() || out.back() != e.Status || e.Status != "downloading") out.push_back(e.Status);
    }
    return out;
  }

  // Every node of the container in the mirror's description is in the tree,
  // of the same kind and content.
  void expectTreeMatchesRepository(const imagefs::DirPtr& root) {
    // Counted so that a description that matches no path cannot pass by comparing nothing.
    int files = 0;
    for (const base::json::Value& n : mirror_->expect(kRepo).find("nodes")->items) {
      std::string path = n.find("path")->text;
      // The one file a republication changes.
      if (!path.starts_with(std::string(kRoot) + "/") || path.ends_with("/data/changed")) continue;
      // The slash after the prefix is kept: kRoot + "/bin/sh" gives "/bin/sh".
      std::string guest = path.substr(kRoot.size());
      base::Result<imagefs::Entry> e = imagefs::LookupPath(root, guest);
      // A failed ASSERT leaves this helper alone; the calling test carries on after it.
      ASSERT_TRUE(e) << guest;
      std::string kind = n.find("kind")->text;
      if (kind == "dir") {
        EXPECT_TRUE(e->Dir) << guest;
      } else if (kind == "link") {
        ASSERT_TRUE(e->Symlink) << guest;
        EXPECT_EQ(e->Symlink->Target(), n.find("symlink")->text) << guest;
      } else {
        ASSERT_TRUE(e->File) << guest;
        // The description holds hashes instead of contents, so the whole file is read and hashed.
        EXPECT_EQ(base::Sha256Hex(readAll(*e->File)), n.find("sha256")->text) << guest;
        ++files;
      }
    }
    EXPECT_GT(files, 40);
  }

  std::string rootHash() const { return mirror_->expect(kRepo).find("root_hash")->text; }

  cvmfs::Mirror* mirror_ = nullptr;
  // Declared before store_, so the directory is destroyed after the store that works in it.
  base::testing::TempDir dir_;
  std::string shared_;
  std::unique_ptr<Store> store_;
};

// Follows one lazy pull from its events and requests to the opened tree, then tries other ways of
// naming a root and two sources that have none.
TEST_F(CVMFSPullTest, ContainerRootWalkedLazilyReadWithItsEnvironment) {
  std::vector<client::ProgressEvent> events;
  base::Result<client::ImageState> st = pull("tool", source(), &events);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(st->Status, "downloaded");
  EXPECT_EQ(st->SourceKind, "cvmfs");
  // While the shared cache is in use, events name the artifact by this key and not by the image
  // name "tool".
  std::string key = sharedImageKey({"cvmfs", source()});
  ASSERT_THAT(statuses(events), ElementsAre("resolving", "indexing", "downloaded"));
  EXPECT_EQ(events[0].Artifact, key);
  EXPECT_EQ(events[0].Blob, "cvmfs");
  EXPECT_EQ(events[1].Blob, rootHash());

  // No file content was fetched for the pull but the environment scripts and
  // build.yaml, nor for the architecture beyond one range of /bin/bash.
  std::vector<std::string> objects;
  for (const std::string& r : mirror_->requests()) {
    // Catalog objects end in "C" in a CVMFS repository; leaving them out keeps just the requests
    // for file content.
    if (r.find("/data/") != std::string::npos && !r.ends_with("C")) objects.push_back(r);
  }
  EXPECT_LE(objects.size(), 8u);

  base::Result<Image> img = store_->Open("tool");
  ASSERT_TRUE(img) << img.error().message();
  EXPECT_EQ(img->Architecture, "amd64");
  // The list is compared in order, and PATH shows the tool's directory placed before the default
  // search path.
  EXPECT_EQ(img->Config.Env,
            (std::vector<std::string>{"PATH=/opt/tool/bin:" + std::string(kDefaultSearchPath), "TOOL_HOME=/opt/tool",
                                      "FOO=second", "BIG=abc", "SUB=second", "DEPLOY_PATH=/opt/tool/bin",
                                      "DEPLOY_BINS=tool:viewer"}));
  // A lazy image has no packed file, and its record must not name one either.
  EXPECT_FALSE(fs::exists(hostfile::Join(img->RootFSDir, "rootfs.contents")));
  std::string record = cvmfs::readText(hostfile::Join(img->RootFSDir, "image.json"));
  EXPECT_THAT(record, HasSubstr("\"cvmfs_root_hash\": \"" + rootHash() + "\""));
  EXPECT_THAT(record, ::testing::Not(HasSubstr("packed_contents_path")));

  // The root target is the tree's root; set-user-id is not carried.
  base::Result<imagefs::Entry> tool = imagefs::LookupPath(img->RootFS, "/opt/tool/bin/tool");
  ASSERT_TRUE(tool && tool->File);
  // The mask keeps the set-user-id, set-group-id and sticky bits along with the permissions, so a
  // surviving special bit would make this differ from 0755.
  EXPECT_EQ(tool->File->Stat().Mode & 07777, 0755u);
  EXPECT_EQ(tool->File->Owner(), (imagefs::OwnerIDs{10, 20}));
  // The table keeps the full mode: 0100000 for a regular file plus 0755.
  EXPECT_EQ(img->FSMetadata.at("/opt/tool/bin/tool"), (fsmeta::Entry{10, 20, 0100755, 0}));
  EXPECT_EQ(img->FSMetadata.at("/").Mode, 040755u);
  expectTreeMatchesRepository(img->RootFS);

  // The .simg directory named directly is the same root; an arm64 tree.
  st = pull("direct", source(kRoot));
  ASSERT_TRUE(st) << st.error().message();
  base::Result<Image> direct = store_->Open("direct");
  ASSERT_TRUE(direct);
  EXPECT_EQ(fileText(direct->RootFS, "/opt/tool/bin/tool"), "#!/bin/sh\necho tool\n");
  st = pull("arm", source("/arm"));
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(store_->Open("arm")->Architecture, "arm64");

  // This directory can be read but holds no plain.simg, so the resolve step reports it; the next
  // source cannot be read at all and fails with a different message.
  st = pull("plain", source("/plain"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "resolve cvmfs container root: \"" + source("/plain") +
                                      "\" does not contain \"plain.simg\"");
  st = pull("missing", source("/nope"));
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("read cvmfs container directory: "));
}

// Shows where an index came from by planting a value in the cache that no walk would produce, then
// republishes the repository to make the key change.
TEST_F(CVMFSPullTest, IndexCacheHitsAtTheSameRootHashAndMissesAfterARepublication) {
  ASSERT_TRUE(pull("a", source()));
  std::string key = sharedImageKey({"cvmfs", source()});
  std::string entry = cvmfsIndexCacheDir(hostfile::Join(shared_, "_cvmfs_cache"), rootHash(),
                                         mirror_->target(kRepo, kRoot));
  ASSERT_TRUE(fs::exists(hostfile::Join(entry, "rootfs.index.json")));
  EXPECT_EQ(cvmfs::readText(hostfile::Join(entry, "architecture")), "amd64\n");

  // A second build of the entry takes the cached index instead of a walk.
  cvmfs::writeText(hostfile::Join(entry, "architecture"), "from-cache\n");
  // Removes the built shared image but keeps _cvmfs_cache beside it, so the next pull has to build
  // again and meets the cached index.
  fs::remove_all(hostfile::Join(shared_, key));
  ASSERT_TRUE(pull("b", source()));
  EXPECT_EQ(store_->Open("b")->Architecture, "from-cache");
  std::vector<client::ProgressEvent> events;
  ASSERT_TRUE(pull("b", source(), &events));
  // A current image is neither resolved nor indexed again.
  EXPECT_THAT(statuses(events), ElementsAre("available", "downloaded"));

  // A new publication: "a" is no longer current and is rebuilt from a walk.
  std::string mirrorDir = fs::path(mirror_->file("")).parent_path().string();
  auto publish = [&](const char* how) {
    return std::system(("python3 '" CVMFS_FIXTURE_DIR "/make_repo.py' " + std::string(how) + " '" + mirrorDir + "'").c_str());
  };
  ASSERT_EQ(publish("--republish"), 0);
  // Puts the first publication back however the test ends, a failed ASSERT included, because later
  // tests use the same mirror.
  struct restore {
    // The copied lambda refers to mirrorDir, which is declared earlier and so still exists when
    // this destructor runs.
    std::function<int(const char*)> publish;
    // EXPECT and not ASSERT, which returns from the function and cannot be used in a destructor.
    ~restore() { EXPECT_EQ(publish("--only-containers"), 0); }
  } restoreFirst{publish};
  events.clear();
  base::Result<client::ImageState> st = pull("a", source(), &events);
  ASSERT_TRUE(st) << st.error().message();
  ASSERT_THAT(statuses(events), ElementsAre("resolving", "indexing", "downloaded"));
  // The hash reported by the pull must be the new publication's, and the entry checked at the end
  // must lie under it.
  EXPECT_NE(events[1].Blob, rootHash());
  base::Result<Image> img = store_->Open("a");
  ASSERT_TRUE(img);
  EXPECT_EQ(img->Architecture, "amd64");
  // This is the file that expectTreeMatchesRepository skips, so its new content is checked here.
  EXPECT_EQ(fileText(img->RootFS, "/data/changed"), "second publication\n");
  EXPECT_TRUE(fs::exists(cvmfsIndexCacheDir(hostfile::Join(shared_, "_cvmfs_cache"), events[1].Blob,
                                            mirror_->target(kRepo, kRoot))));
}

// Covers both ways to a packed image: during the first pull, and later on an image that was pulled
// lazily.
TEST_F(CVMFSPullTest, PrefetchPacksEveryFileAndServesItLocally) {
  std::vector<client::ProgressEvent> events;
  ::testing::internal::CaptureStderr();
  base::Result<client::ImageState> st = pull("p", source(), &events, true, 3);
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(st) << st.error().message();
  // The two "downloaded" entries differ: the first ends the prefetch, the second ends the pull.
  ASSERT_THAT(statuses(events), ElementsAre("resolving", "indexing", "prefetching", "downloading", "downloaded",
                                            "downloaded"));
  // Second from the end is the prefetch's own last report, recognisable by its blob.
  const client::ProgressEvent& done = events[events.size() - 2];
  EXPECT_EQ(done.Blob, "rootfs.contents");
  EXPECT_EQ(done.Progress, 1);
  // The total is known before the first byte is fetched and does not change on the way.
  EXPECT_EQ(events[2].BytesTotal, done.BytesTotal);
  EXPECT_THAT(log, HasSubstr("velk-prefetch: starting prefetch of "));
  EXPECT_THAT(log, HasSubstr(" with 3 workers\n"));
  EXPECT_THAT(log, HasSubstr(", eta 0s\nvelk-prefetch: completed in "));

  base::Result<Image> img = store_->Open("p");
  ASSERT_TRUE(img) << img.error().message();
  std::string packed = hostfile::Join(img->RootFSDir, "rootfs.contents");
  // Equal sizes mean that nothing was padded, left out or written twice.
  EXPECT_EQ(static_cast<int64_t>(fs::file_size(packed)), done.BytesTotal);
  EXPECT_THAT(cvmfs::readText(hostfile::Join(img->RootFSDir, "image.json")),
              HasSubstr("\"packed_contents_path\": \"" + packed + "\""));
  // Files are laid out in index order without gaps.
  base::Result<std::vector<IndexedNode>> nodes =
      DecodeFSIndex(cvmfs::readText(hostfile::Join(img->RootFSDir, "rootfs.index.json")));
  ASSERT_TRUE(nodes);
  // The running end of the previous file. With sizes 12, 2 and 100 the expected offsets are 0, 12
  // and 14.
  uint64_t at = 0;
  for (const IndexedNode& n : *nodes) {
    // Directories and links take no space in the packed file and do not move the offset.
    if (n.Kind != "file") continue;
    EXPECT_TRUE(n.Packed) << n.Path;
    EXPECT_EQ(n.PackedOffset, at) << n.Path;
    at += n.Size;
  }
  // With every object refused, the tree still reads: from the packed file.
  mirror_->fault("/cvmfs/containers.test/data/", "404", -1, "&match=prefix");
  expectTreeMatchesRepository(img->RootFS);
  // The lazy pull below needs its objects again.
  mirror_->reset();

  // A prefetch asked of a present image rewrites it in place.
  ASSERT_TRUE(pull("lazy", source()));
  events.clear();
  ::testing::internal::CaptureStderr();
  st = pull("lazy", source(), &events, true, 2);
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(st) << st.error().message();
  // No "resolving" or "indexing": the stored index is used and the tree is not walked again.
  EXPECT_THAT(statuses(events), ElementsAre("available", "prefetching", "downloading", "downloaded", "downloaded"));
  // The packed file is written in the image's own directory, and the record must name it there.
  std::string lazyDir = dir_.join("images/lazy");
  EXPECT_THAT(cvmfs::readText(hostfile::Join(lazyDir, "image.json")),
              HasSubstr("\"packed_contents_path\": \"" + hostfile::Join(lazyDir, "rootfs.contents") + "\""));
  // Packing afterwards lays out the same files as packing during the pull did.
  EXPECT_EQ(fs::file_size(hostfile::Join(lazyDir, "rootfs.contents")), fs::file_size(packed));
}

// Holds the first prefetch up on one slow object so that a second one of the same image overlaps
// it. The result must equal that of a single prefetch and still be readable without the mirror.
TEST_F(CVMFSPullTest, TwoPullsPrefetchingAStoredImageLeaveOnePackedFile) {
  ASSERT_TRUE(pull("img", source()));
  // The largest file that the lazy pull did not read comes late to the
  // first prefetch, so that the second pull starts while it runs.
  const base::json::Value* big = nullptr;
  // Looks for the largest file under /data stored as a single object, so that delaying one request
  // is enough to delay the whole file.
  for (const base::json::Value& n : mirror_->expect(kRepo).find("nodes")->items) {
    std::string path = n.find("path")->text;
    if (n.find("kind")->text != "file" || !path.starts_with(std::string(kRoot) + "/data/") ||
        n.find("objects")->items.size() != 1) {
      continue;
    }
    // Sizes are kept as text in the description; compared as strings, "9" would rank above "10".
    if (!big || std::stoll(n.find("size")->text) > std::stoll(big->find("size")->text)) big = &n;
  }
  ASSERT_NE(big, nullptr);
  const std::string object = "/cvmfs" + big->find("objects")->items[0].text;
  mirror_->fault(object, "slow", 1, "&delay=3");
  // Asks the mirror's log whether the first prefetch has reached the slow object, which proves
  // that it is under way.
  auto requested = [&] {
    std::vector<std::string> r = mirror_->requests();
    return std::find(r.begin(), r.end(), object) != r.end();
  };
  ::testing::internal::CaptureStderr();
  // Starts as an error, so a thread that never assigned it fails the check below.
  base::Result<client::ImageState> first = base::Error::New("not run");
  // No ASSERT stands between here and the join: leaving early would destroy a joinable thread,
  // which ends the process.
  std::thread t([&] { first = pull("img", source(), nullptr, true, 2); });
  // Only a hang detector: the first prefetch asks for the object at once.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       !requested() && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  base::Result<client::ImageState> second = pull("img", source(), nullptr, true, 2);
  // Must come before first is read, since the thread writes it.
  t.join();
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(second) << second.error().message();

  // What one prefetch alone makes.
  mirror_->reset();
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(pull("one", source(), nullptr, true));
  ::testing::internal::GetCapturedStderr();
  const std::string dir = dir_.join("images/img");
  // Compares whole contents, because two writers mixing in one file could still leave the right
  // size.
  EXPECT_EQ(cvmfs::readText(hostfile::Join(dir, "rootfs.contents")),
            cvmfs::readText(dir_.join("images/one/rootfs.contents")));
  // The exact list also shows that neither prefetch left a temporary file behind.
  EXPECT_THAT(testing::listNames(dir), ElementsAre("image.json", "rootfs.contents", "rootfs.index.json",
                                                   "rootfs.metadata.json"));
  base::Result<Image> img = store_->Open("img");
  ASSERT_TRUE(img) << img.error().message();
  // Reading with every object refused proves that the final index and the packed file fit
  // together.
  mirror_->fault("/cvmfs/containers.test/data/", "404", -1, "&match=prefix");
  expectTreeMatchesRepository(img->RootFS);
}

// Cancels before the pull begins, which makes the outcome independent of timing, then checks that
// the ended pull left nothing to mislead the next one.
TEST_F(CVMFSPullTest, APullWhoseContextHasEndedStopsItsWalk) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  // Empties the request log, so an empty log afterwards speaks for this pull alone.
  mirror_->reset();
  base::Result<client::ImageState> st = store_->Pull(ctx, "tool", source());
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), base::ErrCanceled)) << st.error().message();
  // Its first request already ends with the context.
  EXPECT_THAT(st.error().message(), HasSubstr("read cvmfs container directory: "));
  EXPECT_THAT(mirror_->requests(), ElementsAre());
  // An index from an unfinished walk must not be cached, or later pulls would take it as complete.
  EXPECT_FALSE(fs::exists(cvmfsIndexCacheDir(hostfile::Join(shared_, "_cvmfs_cache"), rootHash(),
                                             mirror_->target(kRepo, kRoot))));
  // The next pull walks it whole.
  ASSERT_TRUE(pull("tool", source()));
  EXPECT_TRUE(store_->Open("tool"));
}

// Covers the fallback in which an image is built in the store's own directory because the shared
// one cannot be made.
TEST_F(CVMFSPullTest, AnUnwritableSharedCacheLeavesTheImageAndItsReads) {
  // A regular file stands where the shared cache needs a parent directory, so creating it fails
  // whatever rights the test runs with.
  cvmfs::writeText(dir_.join("file"), "x");
  ::setenv("VELK_OCI_SHARED_CACHE_DIR", dir_.join("file/shared").c_str(), 1);
  std::vector<client::ProgressEvent> events;
  base::Result<client::ImageState> st = pull("tool", source(), &events);
  ASSERT_TRUE(st) << st.error().message();
  // The skipped cache is reported first, then the usual steps follow as for a direct pull.
  EXPECT_THAT(statuses(events), ElementsAre("cache-skipped", "resolving", "indexing", "downloaded"));
  // With no shared entry, the artifact is the image name and not the shared key.
  EXPECT_EQ(events[1].Artifact, "tool");
  base::Result<Image> img = store_->Open("tool");
  ASSERT_TRUE(img) << img.error().message();
  EXPECT_EQ(fileText(img->RootFS, "/opt/tool/bin/tool"), "#!/bin/sh\necho tool\n");
  // A present image is still found current.
  events.clear();
  ASSERT_TRUE(pull("tool", source(), &events));
  EXPECT_THAT(statuses(events), ElementsAre("available", "downloaded"));
}

// Calls prefetchCVMFSFiles without a store, on hand-made nodes of the mirror's repositories, so
// that sizes, order and cancellation are under the test's control.
class PrefetchTest : public CVMFSPullTest {
 protected:
  void SetUp() override {
    CVMFSPullTest::SetUp();
    client_.HTTPClient = mirror_->http();
  }
  // The size is the caller's claim and is not looked up, which lets a test state a wrong one.
  IndexedNode fileNode(std::string_view repo, std::string_view path, uint64_t size) {
    IndexedNode n;
    n.Path = std::string(path);
    n.Kind = "file";
    n.Mode = 0100644;
    n.Size = size;
    n.CVMFSTarget = mirror_->target(repo, path);
    return n;
  }
  // The content requests in the order the mirror received them, with catalogs left out.
  std::vector<std::string> objectRequests() {
    std::vector<std::string> out;
    for (const std::string& r : mirror_->requests()) {
      if (r.find("/data/") != std::string::npos && !r.ends_with("C")) out.push_back(r);
    }
    return out;
  }
  // Gives the request path of a file's first object, which identifies the fetch for a file stored
  // as one object.
  std::string objectOf(std::string_view path) {
    return "/cvmfs" + mirror_->node("fixture.test", path)->find("objects")->items[0].text;
  }
  cvmfs::Client client_;
};

// Separates two orders: files are fetched by falling size but placed by their position in the node
// list.
TEST_F(PrefetchTest, LargestFirstIntoNodeOrderOffsets) {
  IndexedNode dir;
  dir.Path = "/dir";
  dir.Kind = "dir";
  // The sizes 12, 2 and 100 are in neither rising nor falling order, so fetch order and node order
  // cannot be confused.
  std::vector<IndexedNode> nodes = {fileNode("fixture.test", "/README", 12), dir,
                                    fileNode("fixture.test", "/dir/sub/c.txt", 2),
                                    fileNode("fixture.test", "/dir/a.txt", 100)};
  // The catalogs first, so the log shows the objects alone.
  ASSERT_TRUE(client_.ReadDir(mirror_->target("fixture.test", "/dir/sub")));
  mirror_->reset();
  std::string out = dir_.join("p/rootfs.contents");
  ::testing::internal::CaptureStderr();
  // A single worker makes the order of requests exact; with more, they could reach the mirror in
  // another order.
  base::Result<std::vector<IndexedNode>> got = prefetchCVMFSFiles({}, client_, nodes, 1, out, "img", nullptr);
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(got) << got.error().message();
  // Sizes 100, 12 and 2, whatever their places in the list.
  EXPECT_THAT(objectRequests(), ElementsAre(objectOf("/dir/a.txt"), objectOf("/README"), objectOf("/dir/sub/c.txt")));
  ASSERT_EQ(got->size(), 4u);
  EXPECT_EQ((*got)[0].PackedOffset, 0u);
  EXPECT_EQ((*got)[2].PackedOffset, 12u);
  // After 12 bytes of README and 2 of c.txt, although this file was fetched first.
  EXPECT_EQ((*got)[3].PackedOffset, 14u);
  EXPECT_FALSE((*got)[1].Packed);
  EXPECT_FALSE(nodes[0].Packed);  // the caller's list is not changed
  std::string packed = cvmfs::readText(out);
  // The contents stand in node order and come to 114 bytes.
  EXPECT_EQ(packed, "hello cvmfs\nc\n" + std::string(100, 'a'));

  // Nothing to fetch: nothing written.
  std::vector<IndexedNode> none = {dir};
  got = prefetchCVMFSFiles({}, client_, none, 1, dir_.join("q/rootfs.contents"), "img", nullptr);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, none);
  // Not even the parent directory is created when no node has content to fetch.
  EXPECT_FALSE(fs::exists(dir_.join("q")));
}

// Gives the index sizes that disagree with the content, first too large and then too small; either
// way the prefetch fails and removes its output.
TEST_F(PrefetchTest, ShortContentFailsAndLeavesNoFile) {
  // README holds 12 bytes, one fewer than claimed here.
  std::vector<IndexedNode> nodes = {fileNode("fixture.test", "/README", 13), fileNode("fixture.test", "/empty", 0)};
  std::string out = dir_.join("p/rootfs.contents");
  ::testing::internal::CaptureStderr();
  base::Result<std::vector<IndexedNode>> got = prefetchCVMFSFiles({}, client_, nodes, 2, out, "img", nullptr);
  ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(got);
  std::string target = nodes[0].CVMFSTarget;
  EXPECT_EQ(got.error().message(),
            base::Sprintf("pack %q: packed %q wrote 12 bytes, want 13", target, target));
  // The directory was made for the output and stays, but holds neither the packed file nor a
  // partial one.
  EXPECT_TRUE(fs::is_empty(dir_.join("p")));

  // A stream longer than the index says is stopped at the range's end.
  nodes = {fileNode("fixture.test", "/dir/a.txt", 10), fileNode("fixture.test", "/README", 12)};
  ::testing::internal::CaptureStderr();
  got = prefetchCVMFSFiles({}, client_, nodes, 1, out, "img", nullptr);
  ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message(), HasSubstr("want 10"));
  EXPECT_TRUE(fs::is_empty(dir_.join("p")));
}

// Blocks the workers at the mirror, cancels while the rest of the 20 files wait, and checks that
// the queue is abandoned.
TEST_F(PrefetchTest, CancellingWhileTargetsAreQueuedLeavesNoFile) {
  std::vector<IndexedNode> nodes;
  for (int i = 0; i < 20; ++i) {
    std::string path = base::Sprintf("/many/f%05d", i);
    // The true sizes are taken from the description, so cancellation and not a length mismatch is
    // what ends the prefetch.
    nodes.push_back(fileNode("fixture.test", path, std::stoull(mirror_->node("fixture.test", path)->find("size")->text)));
  }
  // Loads the catalogs into the client first: they lie under the same data prefix, and the hold
  // below would catch them too.
  ASSERT_TRUE(client_.ReadDir(mirror_->target("fixture.test", "/many")));
  // Every object is held until the cancel: the queue cannot drain before it.
  mirror_->fault("/cvmfs/fixture.test/data/", "hold", -1, "&match=prefix");
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // cancel is copied by an init-capture, because a structured binding could not be captured
  // directly before C++20.
  std::thread canceller([&, cancel = cancel] {
    // Once the first objects are asked for, the rest are queued. Only a hang
    // detector: the workers ask at once.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (objectRequests().empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Cancelled before the release: the other way round, freed workers could go on to fetch queued
    // files.
    cancel();
    mirror_->release();
  });
  std::vector<client::ProgressEvent> events;
  std::string out = dir_.join("p/rootfs.contents");
  ::testing::internal::CaptureStderr();
  base::Result<std::vector<IndexedNode>> got = prefetchCVMFSFiles(
      ctx, client_, nodes, 2, out, "img", [&](client::ProgressEvent ev) { events.push_back(ev); });
  ::testing::internal::GetCapturedStderr();
  // Joined ahead of the assertions, since one that returned early would destroy a running thread.
  canceller.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), base::ErrCanceled)) << got.error().message();
  EXPECT_LT(objectRequests().size(), nodes.size());  // the queued targets were never fetched
  EXPECT_TRUE(fs::is_empty(dir_.join("p")));
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.front().Status, "prefetching");
  // A cancelled prefetch ends on a progress report and never announces "downloaded".
  EXPECT_EQ(events.back().Status, "downloading");
  // The last report must show fewer bytes than the total, so an unfinished prefetch does not look
  // complete.
  EXPECT_LT(events.back().BytesDownloaded, events.back().BytesTotal);
}

}  // namespace
}  // namespace oci
