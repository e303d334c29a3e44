// Resend-line encoding and decoding speed on one core: lines per second
// each way (items_per_second), on values shaped like the agent's own; and
// the store path (encode, append to a file) in values and batches per
// second, with resend.fsync "none" and "batch" side by side.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "cache/resend.h"
#include "cache/resend_codec.h"
#include "config/config.h"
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

// Batches of state.range(1) values stored as the receive queue stores them
// (startToStore) with resend.fsync "none" (range(0) 0) or "batch" (1), in a
// directory under the current one (run from the build tree: this machine's
// disk, not a tmpfs): values/s (items_per_second) and batches/s. The file
// is removed every 256 batches, so a new one (and with "batch" a directory
// sync) starts as often.
void BM_StoreResendBatch(benchmark::State& state) {
  const bool batch_sync = state.range(0) == 1;
  const int values_per_batch = static_cast<int>(state.range(1));
  agent::rpc::MetricBatch values;
  for (const auto& v : Values()) {
    if (values.size() == values_per_batch) break;
    *values.Add() = v;
  }
  std::string dir = std::filesystem::current_path().string() + "/resend-bench-XXXXXX";
  if (mkdtemp(dir.data()) == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  agent::config::UpdateConfig([&](agent::config::GlobalConfig& c) {
    c.Resender.Splittime = 600;
    c.Resender.Retentiontime = 86400;
    c.Resender.Fsync = batch_sync ? "batch" : "none";
  });
  agent::cache::ResendBuffer buffer;
  int64_t n = 0;
  for (auto _ : state) {
    if (!buffer.startToStore(dir, values).ok()) state.SkipWithError("store failed");
    if (++n % 256 == 0) {
      for (const auto& e : std::filesystem::directory_iterator(dir)) {
        std::filesystem::remove(e.path());
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * values_per_batch);
  state.counters["batches/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.SetLabel(batch_sync ? "fsync=batch" : "fsync=none");
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_StoreResendBatch)
    ->ArgNames({"batch_sync", "values"})
    ->ArgsProduct({{0, 1}, {100, 1000}})
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
