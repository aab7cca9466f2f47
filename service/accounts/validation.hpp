#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "http/api.hpp"

namespace tarnvale::service {

inline constexpr std::size_t max_name_length = 100;      // characters
inline constexpr std::size_t max_notes_length = 500;     // characters
inline constexpr std::size_t min_password_length = 8;    // characters
inline constexpr std::size_t max_list_name_length = 60;  // characters

// Counts code points, so that a limit means the same for every script.
std::size_t character_count(std::string_view utf8);
// The length the interface gives a password before it lets the user register: UTF-16 code units,
// so a character beyond U+FFFF counts twice. The service must not refuse what the page accepted.
std::size_t utf16_length(std::string_view utf8);

// Free text for names and notes: anything but control characters other than tab and line
// breaks (PostgreSQL cannot store U+0000 at all).
bool is_storable_text(std::string_view text);

// Addresses of the everyday form local@domain.tld; quoted local parts and address literals
// are refused.
bool is_valid_email(std::string_view email);
// YYYY-MM-DDTHH:MM:SS with optional fraction and optional Z or ±HH:MM, with real calendar dates.
bool is_iso_date_time(std::string_view text);

// The request body as a JSON object, or the 400 reply that says why it is not one.
Checked<nlohmann::json> parse_json_object(const std::string& body);

// Reads an optional text field: absent when missing or null, the 400 reply when of another type.
Checked<std::optional<std::string>> optional_text_field(const nlohmann::json& object,
                                                        const char* name);

}  // namespace tarnvale::service
