#include "python/registration.h"
#include "quorlis/types.h"
#include "quorlis/vio_output.h"

namespace bindings {

void registerEnumerations(py::module_& module) {
  using quorlis::ColorFormat;
  using quorlis::GnssVioOutputStatus;
  using quorlis::TrackingStatus;

  py::enum_<TrackingStatus>(module, "TrackingStatus")
      .value("INIT", TrackingStatus::INIT)
      .value("TRACKING", TrackingStatus::TRACKING)
      .value("LOST_TRACKING", TrackingStatus::LOST_TRACKING);

  py::enum_<GnssVioOutputStatus>(module, "GnssVioOutputStatus")
      .value("VIO", GnssVioOutputStatus::VIO)
      .value("GNSS", GnssVioOutputStatus::GNSS)
      .value("VPS", GnssVioOutputStatus::VPS);

  // Only the formats a Python program meets in bitmaps; values of the others still convert and
  // read back with the name "???".
  py::enum_<ColorFormat>(module, "ColorFormat")
      .value("NONE", ColorFormat::NONE)
      .value("GRAY", ColorFormat::GRAY)
      .value("RGB", ColorFormat::RGB)
      .value("RGBA", ColorFormat::RGBA)
      .value("GRAY16", ColorFormat::GRAY16);
}

}  // namespace bindings
