/*
 * Builds each service with its DAOs on the one connection, then puts it in its registry slot and
 * returns the concrete types to the caller.
 */
#include "internal/system/logic/register.h"

#include "internal/service/services.h"

namespace vek::system {

SystemServices RegisterSystemServices(std::shared_ptr<db::Connection> conn,
                                      cache::Cache cache, std::string data_dir,
                                      const Clock& clock) {
  SystemServices s;
  s.config = std::make_shared<sConfig>(
      std::make_shared<dao::ConfigDao>(conn, clock), cache);
  // sDict and its DAOs must share the connection, or its transaction would not cover their
  // deletes.
  s.dict =
      std::make_shared<sDict>(conn, std::make_shared<dao::DictDao>(conn, clock),
                              std::make_shared<dao::DictItemDao>(conn, clock));
  // The settings service has to exist by now, since the upload quota is read through it.
  s.resource = std::make_shared<sResource>(
      std::make_shared<dao::ResourceDao>(conn, clock), std::move(data_dir),
      clock, s.config);
  s.status = std::make_shared<sStatus>(cache, clock);
  service::RegisterConfig(s.config);
  service::RegisterDict(s.dict);
  service::RegisterResource(s.resource);
  service::RegisterStatus(s.status);
  return s;
}

}  // namespace vek::system
