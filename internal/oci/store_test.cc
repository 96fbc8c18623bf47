/*
 * Exercises the image store on real directories under a temporary folder, with no working registry
 * behind it. Image directories and records are written by hand, acted on through Store or its
 * helpers, and then checked both in the returned state and on disk. The shared cache root reaches
 * the store through an environment variable, so the fixture sets it before each case and blanks it
 * afterwards. Pulls that succeed do so from an entry planted in that cache or from the image
 * already in place; the others fail by design, to pin down error texts and what a failure leaves
 * behind.
 */
#include "internal/oci/store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/base/test_tempdir.h"
#include "internal/hostfile/hostfile.h"
#include "internal/oci/store_internal.h"

namespace oci {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

// An empty value removes the variable on Windows but leaves it set and empty elsewhere. The tests
// can use "" as a reset on both because sharedRoot treats a blank value as unset.
void setEnv(const char* name, const std::string& value) {
#ifdef _WIN32
  _putenv_s(name, value.c_str());
#else
  setenv(name, value.c_str(), 1);
#endif
}

// Binary mode keeps line endings as stored. A file that cannot be opened reads as "", so a
// comparison with non-empty text also proves that the file exists.
std::string readText(const std::string& path) {
  std::ifstream in(fs::path(path), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeText(const std::string& path, std::string_view text) {
  fs::create_directories(fs::path(path).parent_path());
  // The stream is a temporary, closed at the end of this statement, so the text is written out
  // before the next step reads the file.
  std::ofstream(fs::path(path), std::ios::binary | std::ios::trunc) << text;
}

TEST(ParseSource, Kinds) {
  struct Case {
    std::string source, kind, raw;
  } cases[] = {
      {"  alpine:3.19 \n", "oci", "alpine:3.19"},
      {"/cvmfs/sft.example.org/x", "cvmfs", "/cvmfs/sft.example.org/x"},
      {"CVMFS://repo/path", "cvmfs", "CVMFS://repo/path"},
      {"http+cvmfs://mirror/x?path=/a", "cvmfs", "http+cvmfs://mirror/x?path=/a"},
      {"HTTPS://MIRROR.EXAMPLE/CVMFS/repo", "cvmfs", "HTTPS://MIRROR.EXAMPLE/CVMFS/repo"},
      {"/images/tool.SIF", "simg", "/images/tool.SIF"},
      {"https://host/images/tool.sif", "simg", "https://host/images/tool.sif"},
      {"old.simg", "simg", "old.simg"},
      {"https://host/library/thing", "oci", "https://host/library/thing"},
      {"127.0.0.1:5000/a/b:c", "oci", "127.0.0.1:5000/a/b:c"},
  };
  for (const Case& c : cases) {
    base::Result<SourceSpec> spec = ParseSource(c.source);
    ASSERT_TRUE(spec) << c.source;
    EXPECT_EQ(spec->Kind, c.kind) << c.source;
    EXPECT_EQ(spec->Raw, c.raw) << c.source;
  }
  base::Result<SourceSpec> empty = ParseSource(" \t");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "image source is required");
}

TEST(SharedImageKey, IsFixedBySource) {
  // The literal pins how the key is derived. Cache entries are directories named by this key, so a
  // changed derivation would no longer find the entries already on disk.
  EXPECT_EQ(sharedImageKey({"oci", "alpine"}), "ba9fdaf650f720dd4ffd10c51b71cfba");
  // The source text is hashed without adding a default tag, so these two spellings get separate
  // cache entries. The kind is part of the key too, as the next line checks.
  EXPECT_NE(sharedImageKey({"oci", "alpine"}), sharedImageKey({"oci", "alpine:latest"}));
  EXPECT_NE(sharedImageKey({"oci", "alpine"}), sharedImageKey({"simg", "alpine"}));
}

TEST(Labels, PairsSortAndLaterPairsWin) {
  // The pairs are given as b, a and come out as a, b, since a std::map iterates in key order.
  std::vector<labelPair> pairs = labelPairsFromMap({{"b", "2"}, {"a", "1"}});
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(pairs[0].Key, "a");
  EXPECT_EQ(labelsFromPairs({{"k", "first"}, {"k", "second"}}),
            (std::map<std::string, std::string>{{"k", "second"}}));
  EXPECT_TRUE(labelsFromPairs({}).empty());
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = hostfile::Join(base_, "images");
    shared_ = hostfile::Join(base_, "shared");
    // The blanks around the path check that the store trims the value. The variable is read at
    // each lookup, not when the Store is made, so it has to stay set for the whole test.
    setEnv("VELK_OCI_SHARED_CACHE_DIR", " " + shared_ + " ");
    store_ = std::make_unique<Store>(root_, httpclient::NewClient(httpclient::Options{}));
  }
  void TearDown() override {
    setEnv("VELK_OCI_SHARED_CACHE_DIR", "");
  }

  // A hand-made image directory of the host-folder form: a file tree and a
  // record without an index.
  void makeFolderImage(const std::string& dir, const std::string& name, const std::string& source) {
    writeText(hostfile::Join(dir, hostfile::Join("bin", "tool")), "#!/bin/sh\n");
    // The table has the single entry "/", which is the one that OpenOfAFolderImage counts.
    writeText(hostfile::Join(dir, "rootfs.metadata.json"),
              "{\n  \"/\": {\n    \"uid\": 0,\n    \"gid\": 0\n  }\n}");
    metadata rec;
    rec.Name = name;
    rec.Source = source;
    rec.SourceKind = "oci";
    rec.Architecture = "amd64";
    rec.RootFSDir = dir;
    rec.MetadataPath = hostfile::Join(dir, "rootfs.metadata.json");
    rec.Env = {"PATH=/bin"};
    rec.Cmd = {"tool"};
    // The key is repeated on purpose: the record can hold both pairs, while an opened image has a
    // map and keeps only "two".
    rec.Labels = {{"k", "one"}, {"k", "two"}};
    writeText(hostfile::Join(dir, "image.json"), *base::json::MarshalIndent(rec));
  }

  // Must stay declared before base_, whose initializer calls tmp_.path(). Members are destroyed in
  // reverse order, so the store also goes before the folder it works in.
  base::testing::TempDir tmp_;
  std::string base_ = tmp_.path(), root_, shared_;
  std::unique_ptr<Store> store_;
};

TEST_F(StoreTest, NamesAreRefusedBeforeTheDisk) {
  // The name with a NUL needs its explicit length 3; built from the bare literal it would end at
  // the NUL and become the valid name "a". The last two names collide with build directories and
  // with the folder of lock files.
  for (std::string name : {std::string(""), std::string("."), std::string(".."), std::string("a/b"),
                           std::string("a\\b"), std::string("a\0b", 3), std::string("z.tmp"),
                           std::string(".tmp")}) {
    base::Result<client::ImageState> st = store_->Get(name);
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().message(), HasSubstr(base::Quote(name)));
    EXPECT_FALSE(store_->Open(name));
    base::Result<client::ImageState> pulled = store_->Pull({}, name, "alpine");
    ASSERT_FALSE(pulled);
    if (name.empty()) {
      EXPECT_EQ(pulled.error().message(), "image name is required");
    }
  }
  base::Result<client::ImageState> noSource = store_->Pull({}, "x", "");
  ASSERT_FALSE(noSource);
  EXPECT_EQ(noSource.error().message(), "image source is required");
  // The length 14 is 9 characters of "/s/secret", the NUL, and 4 of ".sif". Without it the source
  // would be cut to "/s/secret" and the check not reached.
  base::Result<client::ImageState> nul = store_->Pull({}, "x", std::string("/s/secret\0.sif", 14));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().message(), "image source \"/s/secret\\x00.sif\" holds a NUL character");
  // Making a Store touches no disk, so a root found here would mean that some refusal came too
  // late.
  EXPECT_FALSE(fs::exists(root_));
}

TEST_F(StoreTest, ListCreatesTheRootAndSkipsIncompleteDirectories) {
  base::Result<std::vector<client::ImageState>> list = store_->List();
  ASSERT_TRUE(list) << list.error().message();
  EXPECT_TRUE(list->empty());
  EXPECT_TRUE(fs::is_directory(root_));

  // The empty name is still written to the record, so List has to report "b" from the directory.
  makeFolderImage(hostfile::Join(root_, "b"), "", "alpine");
  fs::create_directories(hostfile::Join(root_, "a.tmp"));
  writeText(hostfile::Join(root_, "stray-file"), "x");
  // Without source_kind and name, the record takes them from its source and
  // its directory.
  writeText(hostfile::Join(hostfile::Join(root_, "c"), "image.json"),
            R"({"source":"/cvmfs/repo/x","extra":1})");
  list = store_->List();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Name, "b");
  EXPECT_EQ((*list)[0].SourceKind, "oci");
  EXPECT_EQ((*list)[0].Status, "downloaded");
  EXPECT_EQ((*list)[1].Name, "c");
  EXPECT_EQ((*list)[1].SourceKind, "cvmfs");

  base::Result<client::ImageState> missing = store_->Get("a.tmp");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "invalid image name \"a.tmp\"");

  writeText(hostfile::Join(hostfile::Join(root_, "d"), "image.json"), R"({"name":"d"})");
  base::Result<client::ImageState> noSource = store_->Get("d");
  ASSERT_FALSE(noSource);
  EXPECT_EQ(noSource.error().message(), "image metadata missing source");
  writeText(hostfile::Join(hostfile::Join(root_, "e"), "image.json"), "{");
  base::Result<client::ImageState> broken = store_->Get("e");
  ASSERT_FALSE(broken);
  EXPECT_THAT(broken.error().message(), HasSubstr("decode image metadata: "));
}

TEST_F(StoreTest, SweepTakesOnlyWhatNobodyBuilds) {
  for (const char* name : {"dead", "elsewhere", "here"}) {
    // The inner folder makes each build directory non-empty, so sweeping has to remove whole
    // trees.
    fs::create_directories(hostfile::Join(hostfile::Join(root_, std::string(name) + ".tmp"), "layers"));
  }
  // Another process's build holds the lock file of its directory.
  fs::create_directories(hostfile::Join(root_, kLockDirName));
  // Taking the lock file directly goes around the lock kept inside this process, which is how a
  // build in another process looks from here.
  base::Result<std::unique_ptr<hostFileLock>> other =
      tryLockHostFile(hostfile::Join(hostfile::Join(root_, kLockDirName), "elsewhere.lock"));
  // Two checks: the call did not fail, and it returned a lock rather than a null pointer.
  ASSERT_TRUE(other && *other);
  std::optional<imageDirLock> mine = tryLockImageDir(hostfile::Join(root_, "here"));
  ASSERT_TRUE(mine);
  store_->SweepTemporaries();
  EXPECT_FALSE(fs::exists(hostfile::Join(root_, "dead.tmp")));
  EXPECT_TRUE(fs::is_directory(hostfile::Join(root_, "elsewhere.tmp")));
  EXPECT_TRUE(fs::is_directory(hostfile::Join(root_, "here.tmp")));
  // This folder's own name ends in ".tmp", yet the sweep must not take it for a build directory,
  // as it holds the lock files.
  EXPECT_TRUE(fs::is_directory(hostfile::Join(root_, kLockDirName)));
  EXPECT_TRUE(store_->List()->empty());

  // A builder waits for the other process's lock, until its context ends.
  EXPECT_FALSE(tryLockImageDir(hostfile::Join(root_, "elsewhere")));
  auto [ctx, cancel] = base::WithDeadline(base::Context::Background(),
                                          std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
  base::Result<imageDirLock> late = lockImageDir(ctx, hostfile::Join(root_, "elsewhere"));
  ASSERT_FALSE(late);
  EXPECT_TRUE(base::Is(late.error(), base::ErrDeadlineExceeded)) << late.error().message();
  other->reset();
  // With the file lock released, the wait ends at once. The lock obtained is a temporary, let go
  // at the end of this statement, so the sweep below finds the directory free.
  EXPECT_TRUE(lockImageDir(base::Context::Background(), hostfile::Join(root_, "elsewhere")));
  mine.reset();
  store_->SweepTemporaries();
  EXPECT_FALSE(fs::exists(hostfile::Join(root_, "elsewhere.tmp")));
  EXPECT_FALSE(fs::exists(hostfile::Join(root_, "here.tmp")));
}

TEST_F(StoreTest, OpenOfAFolderImage) {
  std::string dir = hostfile::Join(root_, "img");
  makeFolderImage(dir, "img", "alpine");
  base::Result<Image> img = store_->Open("img");
  ASSERT_TRUE(img) << img.error().message();
  EXPECT_EQ(img->Architecture, "amd64");
  EXPECT_EQ(img->Config.Cmd, std::vector<std::string>{"tool"});
  EXPECT_EQ(img->Config.Labels, (std::map<std::string, std::string>{{"k", "two"}}));
  EXPECT_EQ(img->FSMetadata.size(), 1u);
  EXPECT_TRUE(img->RootFS);

  // A missing metadata file leaves the table empty; a malformed one fails.
  fs::remove(hostfile::Join(dir, "rootfs.metadata.json"));
  img = store_->Open("img");
  ASSERT_TRUE(img) << img.error().message();
  EXPECT_TRUE(img->FSMetadata.empty());
  // Valid JSON of the wrong shape: an array where the table needs an object.
  writeText(hostfile::Join(dir, "rootfs.metadata.json"), "[1]");
  img = store_->Open("img");
  ASSERT_FALSE(img);
  EXPECT_THAT(img.error().message(), HasSubstr("decode fs metadata: "));

  base::Result<Image> none = store_->Open("absent");
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::Is(none.error(), base::ErrNotExist));
}

TEST_F(StoreTest, PullRestoresFromTheSharedCacheAndThenReportsAvailable) {
  // Nothing is expected to listen on port 1 of the loopback address, so the first pull can only
  // succeed from the planted cache entry.
  const std::string source = "127.0.0.1:1/test/img:v1";
  SourceSpec spec{"oci", source};
  std::string key = sharedImageKey(spec);
  makeFolderImage(hostfile::Join(shared_, key), key, source);

  std::vector<std::string> events;
  PullOptions opts;
  opts.Report = [&](client::ProgressEvent ev) { events.push_back(ev.Status + " " + ev.Artifact); };
  // The leading blanks must be trimmed before the key is computed, or the planted entry would be
  // missed.
  base::Result<client::ImageState> st = store_->Pull({}, "first", "  " + source, opts);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(st->Status, "downloaded");
  EXPECT_EQ(st->Source, source);
  EXPECT_THAT(events, ElementsAre("restored first", "downloaded first"));

  std::string dir = hostfile::Join(root_, "first");
  base::Result<metadata> rec = store_->readMetadata("first");
  ASSERT_TRUE(rec);
  // The copied record had the key as its name and paths into the shared cache. They must be
  // rewritten for the new directory, or the image would depend on the cache entry.
  EXPECT_EQ(rec->Name, "first");
  EXPECT_EQ(rec->RootFSDir, dir);
  EXPECT_EQ(rec->MetadataPath, hostfile::Join(dir, "rootfs.metadata.json"));
  EXPECT_TRUE(rec->IndexPath.empty());
  EXPECT_EQ(rec->Architecture, "amd64");
  EXPECT_EQ(readText(hostfile::Join(hostfile::Join(dir, "bin"), "tool")), "#!/bin/sh\n");
  EXPECT_FALSE(fs::exists(dir + ".tmp"));

  events.clear();
  std::string before = readText(hostfile::Join(dir, "image.json"));
  st = store_->Pull({}, "first", source, opts);
  ASSERT_TRUE(st);
  EXPECT_THAT(events, ElementsAre("available first", "downloaded first"));
  // An unchanged record shows that the second pull reused the image in place.
  EXPECT_EQ(readText(hostfile::Join(dir, "image.json")), before);

  // A pull of another source that fails leaves the image as it was.
  events.clear();
  st = store_->Pull({}, "first", "127.0.0.1:1/test/other:v1", opts);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("registry request: "));
  EXPECT_TRUE(events.empty());
  base::Result<client::ImageState> got = store_->Get("first");
  ASSERT_TRUE(got);
  // A complete image outranks a later failure: the state stays "downloaded" although the last pull
  // of this name failed.
  EXPECT_EQ(got->Status, "downloaded");
  EXPECT_EQ(got->Source, source);
  EXPECT_TRUE(store_->Open("first"));
}

TEST_F(StoreTest, AFailedFirstPullReportsError) {
  base::Result<client::ImageState> st = store_->Pull({}, "broken", "127.0.0.1:1/test/img:v1");
  ASSERT_FALSE(st);
  base::Result<client::ImageState> got = store_->Get("broken");
  // Get succeeds without any directory, because the store remembers the last failure of the name
  // and reports it as the state.
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Status, "error");
  EXPECT_EQ(got->Error, st.error().message());
  // The download failed in the shared cache: the name has no directory.
  base::Result<std::vector<client::ImageState>> list = store_->List();
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
  // A directory without a record is listed by its last failure.
  fs::create_directories(hostfile::Join(root_, "broken"));
  list = store_->List();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Name, "broken");
  EXPECT_EQ((*list)[0].Status, "error");

  // A SIF source that names a directory.
  std::string sifDir = hostfile::Join(base_, "dir.sif");
  fs::create_directories(sifDir);
  base::Result<client::ImageState> other = store_->Pull({}, "other", sifDir);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "simg source must be a file");
}

TEST_F(StoreTest, CopyTreeKeepsFilesAndLinks) {
  std::string src = hostfile::Join(base_, "src");
  writeText(hostfile::Join(hostfile::Join(src, "d"), "f"), "data");
  fs::create_directories(hostfile::Join(src, "empty"));
  std::string dst = hostfile::Join(base_, "dst");
  // An Error converts to true when it holds a failure, so ASSERT_FALSE means that the copy
  // succeeded.
  ASSERT_FALSE(copyTree(src, dst));
  EXPECT_EQ(readText(hostfile::Join(hostfile::Join(dst, "d"), "f")), "data");
  EXPECT_TRUE(fs::is_directory(hostfile::Join(dst, "empty")));
  ASSERT_FALSE(hostfile::RemoveAll(dst));
  EXPECT_FALSE(fs::exists(dst));
  // Removing a tree that is already gone is no error.
  EXPECT_FALSE(hostfile::RemoveAll(dst));
}

TEST(SharedRoot, FromTheEnvironmentTrimmed) {
  setEnv("VELK_OCI_SHARED_CACHE_DIR", "  /some/where\t");
  EXPECT_EQ(sharedRoot(), "/some/where");
  setEnv("VELK_OCI_SHARED_CACHE_DIR", "  ");
  std::string fallback = sharedRoot();
  // Which ending applies depends on whether the machine offers a user cache directory, so both are
  // accepted.
  EXPECT_TRUE(fallback.ends_with(hostfile::Join("velk", "oci")) || fallback.ends_with("velk-oci-cache"))
      << fallback;
  // This test has no fixture to reset the variable, so it does so itself.
  setEnv("VELK_OCI_SHARED_CACHE_DIR", "");
  EXPECT_EQ(cvmfsCacheDir("r"), hostfile::Join("r", "_cvmfs_cache"));
}

}  // namespace
}  // namespace oci
