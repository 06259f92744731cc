// Procedure paths of the cobbleward services: "/" + full service name + "/" + method name,
// appended to a server's base URL by the Connect transport. The request and response messages
// are the generated classes of the schemas (for example "cobbleward/registry/v1/device.pb.h").
//
// Everything here is constant and safe to use from any thread.
#ifndef COBBLE_CONTRACTS_COBBLEWARD_PROCEDURES_H_
#define COBBLE_CONTRACTS_COBBLEWARD_PROCEDURES_H_

#include <span>
#include <string_view>

namespace google::protobuf {
class FileDescriptor;
}  // namespace google::protobuf

namespace cobble::contracts {

// AuthService: sign-in and device access tokens. ExchangeDeviceAssertion is called without an
// access token.
inline constexpr std::string_view kAuthServiceStartSignIn =
    "/cobbleward.registry.v1.AuthService/StartSignIn";
inline constexpr std::string_view kAuthServiceFinishSignIn =
    "/cobbleward.registry.v1.AuthService/FinishSignIn";
inline constexpr std::string_view kAuthServiceExchangeDeviceAssertion =
    "/cobbleward.registry.v1.AuthService/ExchangeDeviceAssertion";

// DeviceService: called with the device's access token. WatchTheres answers with a stream.
inline constexpr std::string_view kDeviceServiceEnroll =
    "/cobbleward.registry.v1.DeviceService/Enroll";
inline constexpr std::string_view kDeviceServiceListTheres =
    "/cobbleward.registry.v1.DeviceService/ListTheres";
inline constexpr std::string_view kDeviceServiceWatchTheres =
    "/cobbleward.registry.v1.DeviceService/WatchTheres";
inline constexpr std::string_view kDeviceServiceConnect =
    "/cobbleward.registry.v1.DeviceService/Connect";
inline constexpr std::string_view kDeviceServiceDeregister =
    "/cobbleward.registry.v1.DeviceService/Deregister";
inline constexpr std::string_view kDeviceServiceListMyDevices =
    "/cobbleward.registry.v1.DeviceService/ListMyDevices";
inline constexpr std::string_view kDeviceServiceRevokeMyDevice =
    "/cobbleward.registry.v1.DeviceService/RevokeMyDevice";
inline constexpr std::string_view kDeviceServiceGetThereRuntimePolicy =
    "/cobbleward.registry.v1.DeviceService/GetThereRuntimePolicy";
inline constexpr std::string_view kDeviceServiceRenewRelayCert =
    "/cobbleward.registry.v1.DeviceService/RenewRelayCert";

// PluginService: the plugin catalogue and installed plugins.
inline constexpr std::string_view kPluginServiceListPlugins =
    "/cobbleward.registry.v1.PluginService/ListPlugins";
inline constexpr std::string_view kPluginServiceGetPlugin =
    "/cobbleward.registry.v1.PluginService/GetPlugin";
inline constexpr std::string_view kPluginServiceInstall =
    "/cobbleward.registry.v1.PluginService/Install";
inline constexpr std::string_view kPluginServiceUpgrade =
    "/cobbleward.registry.v1.PluginService/Upgrade";
inline constexpr std::string_view kPluginServiceUninstall =
    "/cobbleward.registry.v1.PluginService/Uninstall";
inline constexpr std::string_view kPluginServiceListInstalled =
    "/cobbleward.registry.v1.PluginService/ListInstalled";
inline constexpr std::string_view kPluginServiceGetPluginPolicy =
    "/cobbleward.registry.v1.PluginService/GetPluginPolicy";
inline constexpr std::string_view kPluginServiceSetPluginPolicy =
    "/cobbleward.registry.v1.PluginService/SetPluginPolicy";

// TeamService: teams, members and access grants.
inline constexpr std::string_view kTeamServiceCreateTeam =
    "/cobbleward.registry.v1.TeamService/CreateTeam";
inline constexpr std::string_view kTeamServiceDeleteTeam =
    "/cobbleward.registry.v1.TeamService/DeleteTeam";
inline constexpr std::string_view kTeamServiceRenameTeam =
    "/cobbleward.registry.v1.TeamService/RenameTeam";
inline constexpr std::string_view kTeamServiceListTeams =
    "/cobbleward.registry.v1.TeamService/ListTeams";
inline constexpr std::string_view kTeamServiceAddTeamMember =
    "/cobbleward.registry.v1.TeamService/AddTeamMember";
inline constexpr std::string_view kTeamServiceRemoveTeamMember =
    "/cobbleward.registry.v1.TeamService/RemoveTeamMember";
inline constexpr std::string_view kTeamServiceSetTeamRole =
    "/cobbleward.registry.v1.TeamService/SetTeamRole";
inline constexpr std::string_view kTeamServiceMapIdpGroup =
    "/cobbleward.registry.v1.TeamService/MapIdpGroup";
inline constexpr std::string_view kTeamServiceGrantAccess =
    "/cobbleward.registry.v1.TeamService/GrantAccess";
inline constexpr std::string_view kTeamServiceRevokeAccess =
    "/cobbleward.registry.v1.TeamService/RevokeAccess";
inline constexpr std::string_view kTeamServiceListAccess =
    "/cobbleward.registry.v1.TeamService/ListAccess";

// AdminService: the signed-in session, devices, enrolment tokens and the runtime pin.
inline constexpr std::string_view kAdminServiceGetSession =
    "/cobbleward.registry.v1.AdminService/GetSession";
inline constexpr std::string_view kAdminServiceSignOut =
    "/cobbleward.registry.v1.AdminService/SignOut";
inline constexpr std::string_view kAdminServiceListDevices =
    "/cobbleward.registry.v1.AdminService/ListDevices";
inline constexpr std::string_view kAdminServiceGetDevice =
    "/cobbleward.registry.v1.AdminService/GetDevice";
inline constexpr std::string_view kAdminServiceRenameDevice =
    "/cobbleward.registry.v1.AdminService/RenameDevice";
inline constexpr std::string_view kAdminServiceRevokeDevice =
    "/cobbleward.registry.v1.AdminService/RevokeDevice";
inline constexpr std::string_view kAdminServiceDeleteDevice =
    "/cobbleward.registry.v1.AdminService/DeleteDevice";
inline constexpr std::string_view kAdminServiceCreateEnrollToken =
    "/cobbleward.registry.v1.AdminService/CreateEnrollToken";
inline constexpr std::string_view kAdminServiceRevokeToken =
    "/cobbleward.registry.v1.AdminService/RevokeToken";
inline constexpr std::string_view kAdminServiceListEnrollTokens =
    "/cobbleward.registry.v1.AdminService/ListEnrollTokens";
inline constexpr std::string_view kAdminServiceCreateApiKey =
    "/cobbleward.registry.v1.AdminService/CreateApiKey";
inline constexpr std::string_view kAdminServiceGetThereRuntimePin =
    "/cobbleward.registry.v1.AdminService/GetThereRuntimePin";
inline constexpr std::string_view kAdminServiceSetThereRuntimePin =
    "/cobbleward.registry.v1.AdminService/SetThereRuntimePin";

// IngestService: events reported to the registry.
inline constexpr std::string_view kIngestServiceReportEvents =
    "/cobbleward.registry.v1.IngestService/ReportEvents";

// ThereControlService: the there's control stream, streaming both ways.
inline constexpr std::string_view kThereControlServiceControl =
    "/cobbleward.registry.v1.ThereControlService/Control";

// RelayService: admission at a relay server, JSON codec, on the relay's HTTPS base URL.
inline constexpr std::string_view kRelayServiceAdmit = "/cobbleward.relay.v1.RelayService/Admit";

// ThereService: admission at a there, JSON codec, plain HTTP to port 7446 inside the tunnel.
inline constexpr std::string_view kThereServiceAdmit = "/cobbleward.there.v1.ThereService/Admit";

// Every procedure path above, once each, in the order listed. The storage is static.
std::span<const std::string_view> AllProcedures();

// The descriptors of every schema file, in dependency order. Calling it also links every
// generated file into the program, so that the generated descriptor pool can find any schema
// message by name, even one the program never names in code. The pointers are owned by the
// generated pool and live as long as the process.
std::span<const google::protobuf::FileDescriptor* const> SchemaFiles();

}  // namespace cobble::contracts

#endif  // COBBLE_CONTRACTS_COBBLEWARD_PROCEDURES_H_
