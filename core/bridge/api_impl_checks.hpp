#pragma once
// Secret redaction, connection shape and the link and configuration checks.
// Declarations of the api::Impl<Id> specialisations; the definitions are in
// core/api.

#include "core/bridge/api_impl.generated.hpp"

namespace vexo::bridge::api {

template <>
struct Impl<id::extract_connection_shape> {
  static Sig<id::extract_connection_shape>::Fn call;
};
template <>
struct Impl<id::extract_redaction_targets> {
  static Sig<id::extract_redaction_targets>::Fn call;
};
template <>
struct Impl<id::proxy_endpoint_key> {
  static Sig<id::proxy_endpoint_key>::Fn call;
};

template <>
struct Impl<id::parse_protocol_url> {
  static Sig<id::parse_protocol_url>::Fn call;
};
template <>
struct Impl<id::parse_telegram_proxy_link> {
  static Sig<id::parse_telegram_proxy_link>::Fn call;
};
template <>
struct Impl<id::parse_wg_conf> {
  static Sig<id::parse_wg_conf>::Fn call;
};
template <>
struct Impl<id::validate_clash_yaml> {
  static Sig<id::validate_clash_yaml>::Fn call;
};

}  // namespace vexo::bridge::api
