// The resend buffer in the exposition: per directory (label dir: "main" for
// resend.datadir, "gray" for resend.datadirgray while transfer.gray is set,
// as the configuration names them at the scrape; see ResendDirs) its files, bytes, the age of its
// oldest value, the values stored, replayed and lost since start, and whether its replay is
// working. The figures come from the buffer's memory; a scrape never reads
// the disk. A directory shows once the buffer has read it. Collect is safe
// from any thread.
#pragma once

#include <string>
#include <vector>

#include "cache/resend.h"
#include "prom/registry.h"

namespace agent::cache {

class ResendCollector : public prom::Collector {
 public:
  // `buffer` must outlive the collector.
  explicit ResendCollector(ResendBuffer* buffer) : buffer_(buffer) {}
  ResendCollector(const ResendCollector&) = delete;
  ResendCollector& operator=(const ResendCollector&) = delete;

  void Describe(std::vector<std::string>* names) const override;
  void Collect(std::vector<prom::Family>* out) const override;

 private:
  ResendBuffer* const buffer_;
  // The label values the rendered series point into; constant.
  const std::string main_key_[1] = {"main"};
  const std::string gray_key_[1] = {"gray"};
};

}  // namespace agent::cache
