#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace stationhub::testing {

// Holds the process's descriptor limit so that only the `more` lowest free
// descriptors can still be opened (none by default: the next socket cannot be
// created), and puts the limit back when it goes.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(int more = 0) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    // The limit is the (more + 1)-th free descriptor.
    std::vector<int> probes(static_cast<size_t>(more) + 1);
    for (int& fd : probes) fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int limitAt = *std::max_element(probes.begin(), probes.end());
    for (const int fd : probes) ::close(fd);
    rlimit limit = saved_;
    limit.rlim_cur = static_cast<rlim_t>(limitAt);
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  DescriptorLimit(const DescriptorLimit&) = delete;
  DescriptorLimit& operator=(const DescriptorLimit&) = delete;

 private:
  rlimit saved_{};
};

}  // namespace stationhub::testing
