// Structural checks of a downloaded subscription, before anything else reads it.
#pragma once

#include <nlohmann/json.hpp>

#include <set>
#include <string>

#include "engine_config/engine_config_error.h"

namespace kiv {

// Checks a subscription of either version ("schema_version" 2 selects the XHTTP
// rules). Returns normally or throws ConfigError with the user-facing message.
void validateSubscriptionConfig(const nlohmann::ordered_json& document);

// The rules of a version 2 (XHTTP) subscription alone.
void validateXhttpV2Config(const nlohmann::ordered_json& document);

// The xray outbound tags that the server catalog of a version 2 document names:
// each server's trimmed "xhttp_outbound_tag", else "xhttp-" + trimmed id + "-out".
std::set<std::string> xhttpAdvertisedOutboundTags(const nlohmann::ordered_json& document);

}  // namespace kiv
