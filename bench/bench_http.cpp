// The HTTP message layer from memory: 50 KB replies, chunked and by length, and one
// typical browser request. Figures: MB/s of reply bytes, requests/s.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "Qel/HttpLowlevel.h"

namespace {

// A buffered stream over a text in memory, consumed like the socket stream.
class MemoryConn : public Qel::ConnFunctionsBundle {
 public:
  explicit MemoryConn(const std::string& data) : data_(data) {}
  // Near the end of the text this returns fewer than n bytes, and at the end an empty string;
  // unlike connGetLine it does not throw there.
  std::string connReadBlock(int64_t n) override {
    size_t take = std::min<size_t>(size_t(n), data_.size() - pos_);
    std::string out = data_.substr(pos_, take);
    pos_ += take;
    return out;
  }
  // The returned line keeps its newline, and the limit counts that byte too. Both throws come
  // before pos_ moves, so a failed call consumes nothing.
  std::string connGetLine(size_t limit) override {
    if (pos_ >= data_.size()) throw Qel::EndOfData("end of file");
    size_t nl = data_.find('\n', pos_);
    size_t end = nl == std::string::npos ? data_.size() : nl + 1;
    if (end - pos_ > limit) throw Qel::LineTooLong("line too long");
    std::string out = data_.substr(pos_, end - pos_);
    pos_ = end;
    // A last line without a newline gets one added, so callers see the same shape for every line.
    if (nl == std::string::npos) out += '\n';
    return out;
  }
  void connWriteBlock(std::string_view) override {}
  void connFlush() override {}
  std::string connGetContents(size_t) override {
    std::string out = data_.substr(pos_);
    pos_ = data_.size();
    return out;
  }

 private:
  // Held by reference, so the text must outlive the connection; both benchmark loops keep it alive
  // outside the loop.
  const std::string& data_;
  size_t pos_ = 0;
};

// Ends after a header line, without the blank line, so that each reply builder can add its own
// framing header and then close the head.
const char kHead[] =
    "HTTP/1.1 200 OK\r\nDate: Mon, 21 Dec 2026 10:05:22 GMT\r\nServer: Apache\r\n"
    "Cache-Control: no-store, no-cache, must-revalidate\r\nPragma: no-cache\r\n"
    "Content-Type: text/html; charset=UTF-8\r\nConnection: keep-alive\r\n";

std::string page(size_t n) {
  std::string body;
  while (body.size() < n)
    body += "<tr><td class=small>Some game text &amp; a link <a href=x.php?a=1>x</a></td></tr>\n";
  // The loop overshoots by up to one row; cutting back gives exactly n bytes, even if that splits
  // a tag.
  body.resize(n);
  return body;
}

// The 51200-byte body becomes twelve chunks of 4096 bytes (size line "1000" in hex) and a last one
// of 2048 ("800").
std::string chunkedReply() {
  std::string body = page(50 * 1024), out = std::string(kHead) + "Transfer-Encoding: chunked\r\n\r\n";
  for (size_t i = 0; i < body.size(); i += 4096) {
    std::string piece = body.substr(i, 4096);
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    out += size + piece + "\r\n";
  }
  // The zero-size chunk and the empty line after it mark the end of the body.
  return out + "0\r\n\r\n";
}

std::string lengthReply() {
  std::string body = page(50 * 1024);
  return std::string(kHead) + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

void readReplies(benchmark::State& state, const std::string& wire) {
  Qel::HttpRequest req;
  req.method = "GET";
  for (auto _ : state) {
    // A new connection per iteration starts again at position 0 without copying the text.
    MemoryConn conn(wire);
    // The head is read while the arguments are evaluated, so the connection already stands at the
    // body when switchResponse starts.
    auto rsp = Qel::switchResponse(conn, false, true, Qel::readResponseHead(conn), req);
    benchmark::DoNotOptimize(rsp);
  }
  // Counts the whole wire text, so the head and any chunk framing are included in the rate.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(wire.size()));
  state.counters["replies/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

// The reply is built once, before the timed loop, and the temporary lives until readReplies
// returns.
void BM_ChunkedReply50K(benchmark::State& state) { readReplies(state, chunkedReply()); }
void BM_LengthReply50K(benchmark::State& state) { readReplies(state, lengthReply()); }

void BM_ReceiveBrowserRequest(benchmark::State& state) {
  const std::string wire =
      "GET /inventory.php?which=2&action=use&pwd=0123456789abcdef HTTP/1.1\r\n"
      "Host: localhost:18481\r\n"
      "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0\r\n"
      "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n"
      "Accept-Language: en-US,en;q=0.5\r\nAccept-Encoding: gzip, deflate\r\n"
      "Connection: keep-alive\r\nReferer: http://localhost:18481/main.php\r\n"
      "Cookie: PHPSESSID=0123456789abcdefghijklmnop; appserver=www3\r\n"
      "Upgrade-Insecure-Requests: 1\r\n\r\n";
  for (auto _ : state) {
    MemoryConn conn(wire);
    auto req = Qel::receiveHTTP(conn);
    benchmark::DoNotOptimize(req);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(wire.size()));
  state.counters["requests/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(BM_ChunkedReply50K);
BENCHMARK(BM_LengthReply50K);
BENCHMARK(BM_ReceiveBrowserRequest);
BENCHMARK_MAIN();
