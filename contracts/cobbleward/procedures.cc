/*
 * Provides two fixed lists describing the service contract: the names of its procedures and the
 * descriptors of its protobuf schema files. Both functions return views of static storage, so a
 * call copies nothing and the caller has nothing to free. Neither list is derived from the schema:
 * a new procedure or schema file must be entered here by hand before code that iterates over the
 * lists can see it.
 */
#include "contracts/cobbleward/procedures.h"

#include <array>

#include "cobbleward/plugin/v1/manifest.pb.h"
#include "cobbleward/plugin/v1/schema_options.pb.h"
#include "cobbleward/registry/v1/admin.pb.h"
#include "cobbleward/registry/v1/auth.pb.h"
#include "cobbleward/registry/v1/device.pb.h"
#include "cobbleward/registry/v1/errors.pb.h"
#include "cobbleward/registry/v1/ingest.pb.h"
#include "cobbleward/registry/v1/plugin.pb.h"
#include "cobbleward/registry/v1/team.pb.h"
#include "cobbleward/registry/v1/there_control.pb.h"
#include "cobbleward/relay/v1/admit.pb.h"
#include "cobbleward/there/v1/admit.pb.h"
#include "cobbleward/there/v1/openurl.pb.h"

namespace cobble::contracts {
namespace {

// The length follows from the entries, so adding a name needs no other change here. Nothing in
// this array detects an omitted or repeated name at compile time.
constexpr std::string_view kAll[] = {
    kAuthServiceStartSignIn,
    kAuthServiceFinishSignIn,
    kAuthServiceExchangeDeviceAssertion,
    kDeviceServiceEnroll,
    kDeviceServiceListTheres,
    kDeviceServiceWatchTheres,
    kDeviceServiceConnect,
    kDeviceServiceDeregister,
    kDeviceServiceListMyDevices,
    kDeviceServiceRevokeMyDevice,
    kDeviceServiceGetThereRuntimePolicy,
    kDeviceServiceRenewRelayCert,
    kPluginServiceListPlugins,
    kPluginServiceGetPlugin,
    kPluginServiceInstall,
    kPluginServiceUpgrade,
    kPluginServiceUninstall,
    kPluginServiceListInstalled,
    kPluginServiceGetPluginPolicy,
    kPluginServiceSetPluginPolicy,
    kTeamServiceCreateTeam,
    kTeamServiceDeleteTeam,
    kTeamServiceRenameTeam,
    kTeamServiceListTeams,
    kTeamServiceAddTeamMember,
    kTeamServiceRemoveTeamMember,
    kTeamServiceSetTeamRole,
    kTeamServiceMapIdpGroup,
    kTeamServiceGrantAccess,
    kTeamServiceRevokeAccess,
    kTeamServiceListAccess,
    kAdminServiceGetSession,
    kAdminServiceSignOut,
    kAdminServiceListDevices,
    kAdminServiceGetDevice,
    kAdminServiceRenameDevice,
    kAdminServiceRevokeDevice,
    kAdminServiceDeleteDevice,
    kAdminServiceCreateEnrollToken,
    kAdminServiceRevokeToken,
    kAdminServiceListEnrollTokens,
    kAdminServiceCreateApiKey,
    kAdminServiceGetThereRuntimePin,
    kAdminServiceSetThereRuntimePin,
    kIngestServiceReportEvents,
    kThereControlServiceControl,
    kRelayServiceAdmit,
    kThereServiceAdmit,
};

}  // namespace

// The span takes its length from the array and refers to constants set at compile time, so it is
// usable even during static initialization.
std::span<const std::string_view> AllProcedures() { return kAll; }

// The table is filled on the first call, which the language makes safe when several threads arrive
// together. The descriptors belong to the protobuf runtime and must not be deleted. The array size
// has to follow the list by hand: a 14th entry without raising 13 does not compile, while removing
// one and keeping 13 leaves a null pointer at the end.
std::span<const google::protobuf::FileDescriptor* const> SchemaFiles() {
  // One message of each file: naming it pulls that file's generated object into the link, and
  // its descriptor leads to the file.
  static const std::array<const google::protobuf::FileDescriptor*, 13> files = {
      cobbleward::plugin::v1::FieldRules::descriptor()->file(),
      cobbleward::plugin::v1::Manifest::descriptor()->file(),
      cobbleward::registry::v1::ErrorDetail::descriptor()->file(),
      cobbleward::registry::v1::ExchangeDeviceAssertionRequest::descriptor()->file(),
      cobbleward::registry::v1::App::descriptor()->file(),
      cobbleward::registry::v1::ConnectRequest::descriptor()->file(),
      cobbleward::registry::v1::ControlRequest::descriptor()->file(),
      cobbleward::registry::v1::Team::descriptor()->file(),
      cobbleward::registry::v1::Device::descriptor()->file(),
      cobbleward::registry::v1::Event::descriptor()->file(),
      cobbleward::relay::v1::AdmitRequest::descriptor()->file(),
      cobbleward::there::v1::AdmitRequest::descriptor()->file(),
      cobbleward::there::v1::OpenRequest::descriptor()->file(),
  };
  // The returned span points into the static array, so it stays valid after the return; with a
  // local array it would dangle.
  return files;
}

}  // namespace cobble::contracts
