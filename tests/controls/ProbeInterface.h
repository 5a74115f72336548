#pragma once

#include <cstdint>
#include <string_view>

#include "platform/control/interface/Interface.h"

// The probe control's interface beyond its dispatch table, shared by the test
// module and the tests: an extension, and one that the probe does not have.
namespace stationhub::probe {

// Reads the probe's Level from outside its dispatch table, and counts calls.
class ProbeAccess {
 public:
  static constexpr std::string_view kInterfaceId = "stationhub.test.ProbeAccess.1";
  virtual int32_t level() const = 0;
  // Adds `by` to the calls counted so far and returns the sum.
  virtual int32_t count(int32_t by) = 0;

 protected:
  ~ProbeAccess() = default;
};

class Unoffered {
 public:
  static constexpr std::string_view kInterfaceId = "stationhub.test.Unoffered.1";
  virtual void never() = 0;

 protected:
  ~Unoffered() = default;
};

}  // namespace stationhub::probe
