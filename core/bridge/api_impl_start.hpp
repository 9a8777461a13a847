#pragma once
// Start-up, logging, the panic report and the settings functions.
// Declarations of the api::Impl<Id> specialisations; the definitions are in
// core/api (start_*.cpp).

#include "core/bridge/api_impl.generated.hpp"

namespace vexo::bridge::api {

template <>
struct Impl<id::check_admin> {
  static Sig<id::check_admin>::Fn call;
};
template <>
struct Impl<id::get_app_state> {
  static Sig<id::get_app_state>::Fn call;
};
template <>
struct Impl<id::greet> {
  static Sig<id::greet>::Fn call;
};
template <>
struct Impl<id::init_app> {
  static Sig<id::init_app>::Fn call;
};
template <>
struct Impl<id::init_logging_both> {
  static Sig<id::init_logging_both>::Fn call;
};
template <>
struct Impl<id::init_logging_client> {
  static Sig<id::init_logging_client>::Fn call;
};
template <>
struct Impl<id::init_logging_stderr> {
  static Sig<id::init_logging_stderr>::Fn call;
};
template <>
struct Impl<id::init_state> {
  static Sig<id::init_state>::Fn call;
};
template <>
struct Impl<id::panic_log_path> {
  static Sig<id::panic_log_path>::Fn call;
};
template <>
struct Impl<id::relaunch_as_admin_now> {
  static Sig<id::relaunch_as_admin_now>::Fn call;
};
template <>
struct Impl<id::reset_default_dns> {
  static Sig<id::reset_default_dns>::Fn call;
};
template <>
struct Impl<id::set_active_preset> {
  static Sig<id::set_active_preset>::Fn call;
};
template <>
struct Impl<id::set_allow_lan_mode> {
  static Sig<id::set_allow_lan_mode>::Fn call;
};
template <>
struct Impl<id::set_auto_connect_on_launch> {
  static Sig<id::set_auto_connect_on_launch>::Fn call;
};
template <>
struct Impl<id::set_default_dns> {
  static Sig<id::set_default_dns>::Fn call;
};
template <>
struct Impl<id::set_dns_context> {
  static Sig<id::set_dns_context>::Fn call;
};
template <>
struct Impl<id::set_experiment_ai_via_comss> {
  static Sig<id::set_experiment_ai_via_comss>::Fn call;
};
template <>
struct Impl<id::set_experiment_auto_select> {
  static Sig<id::set_experiment_auto_select>::Fn call;
};
template <>
struct Impl<id::set_experiment_corporate_connections> {
  static Sig<id::set_experiment_corporate_connections>::Fn call;
};
template <>
struct Impl<id::set_last_active_zavira_id> {
  static Sig<id::set_last_active_zavira_id>::Fn call;
};
template <>
struct Impl<id::set_log_level> {
  static Sig<id::set_log_level>::Fn call;
};
template <>
struct Impl<id::set_mixed_port> {
  static Sig<id::set_mixed_port>::Fn call;
};
template <>
struct Impl<id::set_reach_probe> {
  static Sig<id::set_reach_probe>::Fn call;
};
template <>
struct Impl<id::set_reconnect_on_network_change> {
  static Sig<id::set_reconnect_on_network_change>::Fn call;
};
template <>
struct Impl<id::set_routing_enabled> {
  static Sig<id::set_routing_enabled>::Fn call;
};
template <>
struct Impl<id::set_system_proxy_bypass> {
  static Sig<id::set_system_proxy_bypass>::Fn call;
};
template <>
struct Impl<id::set_system_proxy_mode> {
  static Sig<id::set_system_proxy_mode>::Fn call;
};
template <>
struct Impl<id::set_tun_enabled> {
  static Sig<id::set_tun_enabled>::Fn call;
};

}  // namespace vexo::bridge::api
