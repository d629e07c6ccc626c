// ControllerV1 of the location module in the "/api/v1" group: the 35 routes
// tagged "Location" (map features, devices on maps with their links and
// coordinates, the map parameters written to the gateway, debugging,
// backups, position recording, the anchor self-calibration, the coordinate
// export and import). Each handler checks the fields its route requires
// (kInvalidParameter, 53, with the code's text, before any operation runs),
// turns the request into the input of one operation of the location service
// (looked up in the registry on every call) and the operation's output into
// the response; the operation's errors come back unchanged.
//
// Stateless and thread-safe.
#pragma once

#include "common/core/clock.h"
#include "common/web/router.h"

namespace vek::location {

class ControllerV1 {
 public:
  // `clock` dates the coordinate export's file name; it must outlive the
  // routes.
  explicit ControllerV1(const Clock& clock = DefaultClock()) : clock_(clock) {}

  // Adds the routes to `g`.
  void Bind(web::Group& g) const;

 private:
  void BindFeatures(web::Group& g) const;
  // The devices of a map: their placement, their links, their parameters.
  void BindMapDevices(web::Group& g) const;
  void BindPlacements(web::Group& g) const;
  void BindMapDeviceLinks(web::Group& g) const;
  void BindMapDeviceParams(web::Group& g) const;
  // Debugging, position recording, backups and the anchor self-calibration.
  void BindTools(web::Group& g) const;
  void BindDebugging(web::Group& g) const;
  void BindRecording(web::Group& g) const;
  void BindBackups(web::Group& g) const;
  void BindAutoDeploy(web::Group& g) const;
  void BindCoordinates(web::Group& g) const;

  const Clock& clock_;
};

}  // namespace vek::location
