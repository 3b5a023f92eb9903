// Executor error texts, the fatal index checks and the per-file digest versions.

#include <gtest/gtest.h>

#include "patcher/patch/executor/errors/digest_versions.hpp"
#include "patcher/patch/executor/errors/executor_error.hpp"

namespace patcher::patch::executor {
namespace {

using K = PatchExecutorError::Kind;

// Checks how executor errors become text and how they become the patcher-wide error, that an index
// check throws from the list's length on, and how a manifest's files are matched with digest
// versions. The error tests build a PatchExecutorError by kind or through a factory that carries a
// number, then compare its text directly or after executor_error has turned it into a
// PatcherError. The digest tests fill a Manifest, resolve it with ChunkDigestVersions::for_files,
// and ask for a file's version after that succeeded. Failures are compared as whole strings or
// chains, so rewording a message breaks these tests.
TEST(ExecutorErrors, DisplayTexts) {
  struct Case { PatchExecutorError error; const char* text; };
  // Chunk ids print as 16 upper-case hex digits of their unsigned 64-bit form: 31 is 0x1F and gets
  // leading zeros, while -1 has every bit set and gives sixteen F digits.
  const Case cases[] = {
      {PatchExecutorError::of(K::PlanNull), "Argument plan can't be null"},
      {PatchExecutorError::of(K::DatabaseNull), "Argument database can't be null"},
      {PatchExecutorError::of(K::ManifestNull), "Argument manifest can't be null"},
      {PatchExecutorError::invalid_chunking_version(7), "Invalid chunking version 7"},
      {PatchExecutorError::process_chunk(31), "Error processing chunk 000000000000001F"},
      {PatchExecutorError::process_chunk(-1), "Error processing chunk FFFFFFFFFFFFFFFF"},
      {PatchExecutorError::write_downloaded_chunk_to_cache(0xABC), "Error writing downloaded chunk 0000000000000ABC to the cache"},
      {PatchExecutorError::of(K::NotifyWritePhaseStart), "Error notifying start of write phase"},
      {PatchExecutorError::of(K::CreateFileDirectory), "Error creating file directory"},
      {PatchExecutorError::of(K::DeleteExistingFile), "Error deleting existing file"},
      {PatchExecutorError::of(K::SetSymlinkTimestamp), "Error setting symlink timestamp"},
      {PatchExecutorError::of(K::GetSymlinkTimestamp), "Error getting symlink timestamp"},
      {PatchExecutorError::of(K::AddFileToDatabase), "Error adding file in database"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.to_string(), c.text);
}

// Without a source error, the kind decides the category: a null manifest becomes InvalidState, a
// bad chunking version InvalidData. With a source, the executor text is put in front as a context
// layer, so chain() lists it before the cause.
TEST(ExecutorErrors, StandaloneKindsAndContextLayers) {
  auto manifest = executor_error(PatchExecutorError::of(K::ManifestNull));
  ASSERT_TRUE(manifest.is<PatcherError::InvalidState>());
  EXPECT_EQ(manifest.to_string(), "Invalid state: Argument manifest can't be null");

  auto version = executor_error(PatchExecutorError::invalid_chunking_version(7));
  ASSERT_TRUE(version.is<PatcherError::InvalidData>());
  EXPECT_EQ(version.to_string(), "Invalid data: Invalid chunking version 7");

  auto wrapped = executor_error(PatchExecutorError::process_chunk(31), PatcherError::cancelled());
  EXPECT_EQ(wrapped.chain(), (std::vector<std::string>{"Error processing chunk 000000000000001F", "Operation cancelled"}));
}

TEST(ExecutorErrors, FatalIndexChecks) {
  // Index 2 is the last valid one for length 3. The throwing cases begin at index == len, which
  // for an empty list is already index 0.
  EXPECT_NO_THROW(check_index(IndexedList::ChunkEntries, 2, 3));
  struct Case { IndexedList list; std::uint64_t index, len; const char* text; };
  const Case cases[] = {
      {IndexedList::ChunkEntries, 3, 3, "Chunk entry out of range: 3 (len=3)"},
      {IndexedList::ChunkSources, 0, 0, "Chunk source index out of range: 0 (len=0)"},
  };
  for (const auto& c : cases) {
    try {
      check_index(c.list, c.index, c.len);
      // Reached when check_index returns normally; without this line a check that does not throw
      // would pass unnoticed.
      ADD_FAILURE() << c.text;
    } catch (const ExecutorInvariantBroken& e) {
      EXPECT_STREQ(e.what(), c.text);
    }
  }
}

// The single chunk id makes the set matter: a file with chunks needs a known set, one without
// chunks does not.
File chunked_file(std::int64_t id, std::uint16_t set_id) {
  File f;
  f.id = id;
  f.chunking_parameter_set_id = set_id;
  f.chunk_ids = {1};
  return f;
}

TEST(ExecutorDigestVersions, EachFileUsesItsOwnSet) {
  Manifest m;
  // Ids are not positions: id 5 sits at index 1 of three entries, so the lookup has to search by
  // id.
  m.chunking_parameters = {{.id = 0, .version = 2}, {.id = 5, .version = 4}, {.id = 5, .version = 1}};
  m.files = {chunked_file(1, 0), chunked_file(2, 5)};
  auto versions = ChunkDigestVersions::for_files(m);
  ASSERT_TRUE(versions) << versions.error().to_string();
  EXPECT_EQ(versions->version_for(m.files[0]).value(), 2);
  EXPECT_EQ(versions->version_for(m.files[1]).value(), 4);  // the first set with the id
}

// An unknown set id gives a single InvalidData error. A set that exists but has an unusable
// version gives two layers, first the file and its set, then the version error. Both come from
// for_files, before any chunk is hashed.
TEST(ExecutorDigestVersions, RefusesMissingSetsAndUnhashableVersions) {
  struct Case { std::vector<ChunkingParameterSet> sets; std::uint16_t file_set; std::vector<std::string> chain; };
  const Case cases[] = {
      {{{.id = 0, .version = 2}}, 3,
       {"Invalid data: File 0000000000000009 names chunking parameter set 3, which the manifest does not have"}},
      {{{.id = 0, .version = 0}}, 0, {"File 0000000000000009 uses chunking parameter set 0", "Invalid data: Invalid chunking version 0"}},
      {{{.id = 1, .version = 5}}, 1, {"File 0000000000000009 uses chunking parameter set 1", "Invalid data: Invalid chunking version 5"}},
  };
  for (const auto& c : cases) {
    Manifest m;
    m.chunking_parameters = c.sets;
    m.files = {chunked_file(9, c.file_set)};
    auto versions = ChunkDigestVersions::for_files(m);
    ASSERT_FALSE(versions);
    EXPECT_EQ(versions.error().chain(), c.chain);
  }
}

TEST(ExecutorDigestVersions, FilesWithoutChunksNeedNoSet) {
  Manifest m;
  File empty;
  // This manifest has no sets at all, so 42 cannot be found; the call succeeds because the file
  // has no chunks to hash.
  empty.chunking_parameter_set_id = 42;
  m.files = {empty};
  EXPECT_TRUE(ChunkDigestVersions::for_files(m));
}

}  // namespace
}  // namespace patcher::patch::executor
