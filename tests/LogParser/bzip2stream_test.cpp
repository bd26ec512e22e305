// The bzip2 stream helper and the chunked file reader under the report driver and the
// archiver: the compressor's output is bzip2's own one-call output for block size 9,
// handed on in chunks of 16376 bytes; the decompressor unpacks what the library packs
// and refuses damaged, short and over-long streams.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "LogParser/Bzip2Stream.h"
#include "Qel/UtilTypes.h"
#include "StoreFixture.h"

namespace {

using namespace LogParser;
using logtest::bunzipOneCall;
using logtest::bzipOneCall;
using logtest::noise;

// A source handing out `data` in pieces of `piece` bytes.
ChunkSource piecesOf(const std::string& data, size_t piece) {
  // The position is shared, so copies of the returned source continue where the others stopped.
  // The data itself is copied into the source, which may therefore outlive the caller's string.
  auto offset = std::make_shared<size_t>(0);
  return [data, piece, offset]() -> std::optional<std::string> {
    if (*offset >= data.size()) return std::nullopt;
    // substr cuts the last piece short: 10 bytes in pieces of 4 come out as 4, 4 and 2.
    std::string chunk = data.substr(*offset, piece);
    *offset += chunk.size();
    return chunk;
  };
}

std::vector<std::string> compressAll(const std::string& data, size_t piece) {
  Bzip2Compressor packer(piecesOf(data, piece));
  std::vector<std::string> chunks;
  while (auto c = packer.next()) chunks.push_back(*c);
  return chunks;
}

// Feeds the stream in pieces and collects the output. finish() has to come last, since only then
// can a stream that stopped too early be told from one still arriving. An empty stream makes no
// feed call at all.
std::string unpack(const std::string& compressed, size_t piece) {
  Bzip2Decompressor d("test.bz2");
  std::string out;
  for (size_t i = 0; i < compressed.size(); i += piece)
    d.feed(std::string_view(compressed).substr(i, piece), [&](std::string_view p) { out.append(p); });
  d.finish();
  return out;
}

TEST(Bzip2Stream, CompressesAsTheLibraryDoesInChunksOf16376) {
  struct Case {
    const char* what;
    std::string data;
    size_t piece;
  };
  // The piece sizes do not line up with the output chunks, so the output must not depend on how
  // the input was cut. At block size 9 a block holds up to 900000 bytes, so the last case needs
  // more than one.
  const Case cases[] = {
      {"empty", "", 100},
      {"one byte", "x", 1},
      {"text", std::string(200000, 'a') + "the end", 32760},
      {"noise, odd pieces", noise(150000, 1), 777},
      {"noise beyond one block", noise(1000000, 2), 32760},
  };
  for (const auto& c : cases) {
    std::vector<std::string> chunks = compressAll(c.data, c.piece);
    std::string joined;
    for (size_t i = 0; i < chunks.size(); ++i) {
      EXPECT_FALSE(chunks[i].empty()) << c.what;
      // Every chunk but the last must be full; the last may be shorter but not empty.
      if (i + 1 < chunks.size()) {
        EXPECT_EQ(chunks[i].size(), kCompressedChunkBytes) << c.what;
      }
      EXPECT_LE(chunks[i].size(), kCompressedChunkBytes) << c.what;
      joined += chunks[i];
    }
    EXPECT_EQ(joined, bzipOneCall(c.data)) << c.what;
    EXPECT_EQ(unpack(joined, 1000), c.data) << c.what;
    // A piece longer than the stream hands it over in a single feed call, against many calls of
    // 1000 bytes above.
    EXPECT_EQ(unpack(joined, joined.size() + 1), c.data) << c.what;
  }
}

TEST(Bzip2Stream, EmptyInputPiecesAreSkipped) {
  int calls = 0;
  Bzip2Compressor packer([&]() -> std::optional<std::string> {
    ++calls;
    // An empty piece arrives before and after the data. Only nullopt means the end; taking the
    // first empty piece for it would give the archive of an empty stream.
    if (calls == 1 || calls == 3) return std::string();
    if (calls == 2) return std::string("abc");
    return std::nullopt;
  });
  std::string joined;
  while (auto c = packer.next()) joined += *c;
  EXPECT_EQ(joined, bzipOneCall("abc"));
}

TEST(Bzip2Stream, BadStreamsRaiseNamingTheirLabel) {
  const std::string data = noise(100000, 3);
  const std::string good = bzipOneCall(data);
  std::string damaged = good;
  // XOR with a non-zero value is certain to change the byte. The header at the front stays intact,
  // so the error is about damage and not about foreign data.
  damaged[damaged.size() / 2] ^= 0x55;
  struct Case {
    const char* what;
    std::string stream;
    const char* reason;
  };
  // A truncated and an empty stream share one message, as both lack the end mark. Two complete
  // streams in a row are refused too: whatever follows the first end counts as extra data.
  const Case cases[] = {
      {"truncated", good.substr(0, good.size() / 2), "the compressed data ends before the end of the stream"},
      {"empty", "", "the compressed data ends before the end of the stream"},
      {"damaged", damaged, "the compressed data is damaged"},
      {"not bzip2", "PK\x03\x04 not a bzip2 stream at all", "the data is not bzip2 data"},
      {"data after the end", good + "junk", "data after the end of the compressed stream"},
      {"second stream", good + good, "data after the end of the compressed stream"},
  };
  for (const auto& c : cases) {
    try {
      // Returning normally is the failure here; the label given in unpack must open the message.
      unpack(c.stream, 4096);
      ADD_FAILURE() << c.what << " unpacked";
    } catch (const Qel::SystemError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("test.bz2: bzip2: ") + c.reason) << c.what;
    }
  }
}

TEST(Bzip2Stream, ChunkReaderGivesFullChunksButTheLast) {
  QelTest::TempDir dir;
  // Covers no bytes, one byte, exactly one chunk, and three chunks with 5 bytes over. The expected
  // chunk counts are 0, 1, 1 and 4, so a file that ends on a chunk border must not yield an empty
  // chunk at the end.
  for (size_t size : {size_t{0}, size_t{1}, kFileChunkBytes, kFileChunkBytes * 3 + 5}) {
    const std::string path = dir.path() + "f" + std::to_string(size);
    const std::string data = noise(size, 4);
    logtest::writeBytes(path, data);
    ChunkReader reader(path);
    std::string joined;
    std::vector<size_t> sizes;
    while (auto c = reader.next()) {
      sizes.push_back(c->size());
      joined += *c;
    }
    EXPECT_EQ(joined, data);
    EXPECT_EQ(sizes.size(), (size + kFileChunkBytes - 1) / kFileChunkBytes) << size;
    for (size_t i = 0; i + 1 < sizes.size(); ++i) EXPECT_EQ(sizes[i], kFileChunkBytes);
    // Asking again after the end gives nullopt again and does not fail.
    EXPECT_FALSE(reader.next());
  }
  try {
    // The file is opened in the constructor, so a missing one raises before any next().
    ChunkReader missing(dir.path() + "missing");
    ADD_FAILURE();
  } catch (const Qel::SystemError& e) {
    EXPECT_EQ(std::string(e.what()), dir.path() + "missing: openFile: No such file or directory");
  }
}

}  // namespace
