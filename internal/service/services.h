// The fourteen service slots, in the order of the registry. Accessors are
// vek::service::<Name>() and registrations vek::service::Register<Name>().
// The interfaces live in namespace vek, so that the accessor Status() does
// not hide the type vek::Status inside their declarations.
#pragma once

#include "internal/service/config.h"
#include "internal/service/device.h"
#include "internal/service/device_cnt.h"
#include "internal/service/device_req_id.h"
#include "internal/service/dict.h"
#include "internal/service/fence.h"
#include "internal/service/location.h"
#include "internal/service/nodes.h"
#include "internal/service/open_api.h"
#include "internal/service/registry.h"
#include "internal/service/resource.h"
#include "internal/service/space_map.h"
#include "internal/service/status.h"
#include "internal/service/system.h"
#include "internal/service/user.h"

VEK_SERVICE_SLOT(IConfig, Config)
VEK_SERVICE_SLOT(IDict, Dict)
VEK_SERVICE_SLOT(IResource, Resource)
VEK_SERVICE_SLOT(IStatus, Status)
VEK_SERVICE_SLOT(ISystem, System)
VEK_SERVICE_SLOT(IUser, User)
VEK_SERVICE_SLOT(IDevice, Device)
VEK_SERVICE_SLOT(IDeviceCnt, DeviceCnt)
VEK_SERVICE_SLOT(IDeviceReqId, DeviceReqId)
VEK_SERVICE_SLOT(INodes, Nodes)
VEK_SERVICE_SLOT(ILocation, Location)
VEK_SERVICE_SLOT(ISpaceMap, SpaceMap)
VEK_SERVICE_SLOT(IFence, Fence)
VEK_SERVICE_SLOT(IOpenApi, OpenApi)
