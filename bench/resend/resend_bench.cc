// Resend-line encoding and decoding speed on one core: lines per second
// each way (items_per_second), on values shaped like the agent's own; and
// the store path (encode, append to a file) in lines per second.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "cache/resend.h"
#include "cache/resend_codec.h"
#include "rpc/transfer.h"

namespace {

using agent::MetricValue;

constexpr int kLines = 1000;

agent::rpc::MetricBatch Values() {
  agent::rpc::MetricBatch b;
  for (int i = 0; i < kLines; ++i) {
    MetricValue* v = b.Add();
    v->set_metric(i % 2 ? "sys.host.cpu.usage" : "sys.host.disk.io.util");
    v->set_endpoint("10.1.2.3");
    v->set_tags("cpu=cpu" + std::to_string(i % 64) + ",core=" + std::to_string(i % 8));
    v->set_value(i % 10 ? 12.3 + i : 0);
    v->set_timestamp(1700000000 + i);
    v->set_metrictype("gauge");
    v->set_frequency(10);
  }
  return b;
}

void BM_EncodeResendLines(benchmark::State& state) {
  auto values = Values();
  std::string out;
  out.reserve(256 * kLines);
  for (auto _ : state) {
    out.clear();
    for (const auto& v : values) agent::cache::AppendResendLine(v, &out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * kLines);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(out.size()));
}
BENCHMARK(BM_EncodeResendLines);

void BM_DecodeResendLines(benchmark::State& state) {
  std::string text;
  for (const auto& v : Values()) agent::cache::AppendResendLine(v, &text);
  std::vector<std::string_view> lines;
  for (size_t pos = 0; pos < text.size();) {
    size_t nl = text.find('\n', pos);
    lines.emplace_back(text.data() + pos, nl - pos);
    pos = nl + 1;
  }
  // As in replay: the batch is cleared and its elements reused.
  agent::rpc::MetricBatch batch;
  for (auto _ : state) {
    batch.Clear();
    for (auto line : lines) {
      if (!agent::cache::ParseResendLine(line, batch.Add()).ok()) batch.RemoveLast();
    }
    benchmark::DoNotOptimize(batch.size());
  }
  if (batch.size() != kLines) state.SkipWithError("decode failed");
  state.SetItemsProcessed(state.iterations() * kLines);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_DecodeResendLines);

void BM_StoreResendBatch(benchmark::State& state) {
  auto values = Values();
  std::string dir = (std::filesystem::temp_directory_path() / "resend-bench-XXXXXX").string();
  if (mkdtemp(dir.data()) == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  const std::string path = dir + "/1700000000";
  agent::cache::ResendBuffer buffer;
  int64_t n = 0;
  for (auto _ : state) {
    if (!buffer.StoreThroughBuff(path, values).ok()) state.SkipWithError("store failed");
    if (++n % 256 == 0) unlink(path.c_str());  // keep the file small
  }
  state.SetItemsProcessed(state.iterations() * kLines);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_StoreResendBatch);

}  // namespace

BENCHMARK_MAIN();
