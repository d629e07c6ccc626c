/*
 * Connects the routes to the controller methods. Each handler binds the request parameters, calls
 * its method with the request's context and turns the result into JSON; an error at any step
 * returns early, so the method does not run on a request that failed to bind.
 */
#include "internal/system/controller/controller.h"

namespace vek::system {

namespace v1 = api::system::v1;

void ControllerV1::Bind(web::Group& g) const {
  g.Add(v1::GetConfigsReq::kMeta,
        [self = *this](web::Ctx& c) -> Result<nlohmann::json> {
          ASSIGN_OR_RETURN(v1::GetConfigsReq req,
                           v1::GetConfigsReq::Bind(c.request.params));
          ASSIGN_OR_RETURN(v1::GetConfigsRes res,
                           self.GetConfigs(c.context, req));
          return res.ToJson();
        });
  g.Add(v1::GetConfigReq::kMeta,
        [self = *this](web::Ctx& c) -> Result<nlohmann::json> {
          ASSIGN_OR_RETURN(v1::GetConfigReq req,
                           v1::GetConfigReq::Bind(c.request.params));
          ASSIGN_OR_RETURN(v1::GetConfigRes res,
                           self.GetConfig(c.context, req));
          return res.ToJson();
        });
  g.Add(v1::PutConfigReq::kMeta,
        [self = *this](web::Ctx& c) -> Result<nlohmann::json> {
          ASSIGN_OR_RETURN(v1::PutConfigReq req,
                           v1::PutConfigReq::Bind(c.request.params));
          RETURN_IF_ERROR(self.PutConfig(c.context, req));
          return nlohmann::json();
        });
  g.Add(v1::UploadResourceReq::kMeta,
        [self = *this](web::Ctx& c) -> Result<nlohmann::json> {
          // The whole web context is passed on because the upload is read from the request's
          // files, not from its bound parameters.
          ASSIGN_OR_RETURN(v1::UploadResourceRes res, self.UploadResource(c));
          return res.ToJson();
        });
  g.Add(v1::GetResourceReq::kMeta,
        [self = *this](web::Ctx& c) -> Result<nlohmann::json> {
          ASSIGN_OR_RETURN(v1::GetResourceReq req,
                           v1::GetResourceReq::Bind(c.request.params));
          // On success GetResource has already written the file to the response through c, so the
          // handler has no JSON of its own to return.
          RETURN_IF_ERROR(self.GetResource(c, req));
          return nlohmann::json();
        });
}

}  // namespace vek::system
