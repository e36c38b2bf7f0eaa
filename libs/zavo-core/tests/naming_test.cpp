#include "zavo_core/naming.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace zavo_core::naming {
namespace {

using namespace std::string_literals;

const std::string kTrailing =
    "Dateiname endet mit Punkt oder Leerzeichen — unter Windows unzulässig";

TEST(ReservedDeviceNameTest, MatchesTheStemBeforeTheFirstDotInAnyCase) {
  struct Case {
    std::string name;
    bool reserved;
  };
  const std::vector<Case> cases = {
      {"con", true},        {"Con.txt", true}, {"aux.tar.gz", true}, {"com1", true},
      {"clock$.log", true}, {"LPT9", true},    {"nul.", true},       {"COM10", false},
      {"lpt0", false},      {"COM0", false},   {"CON ", false},      {"CONSOLE", false},
      {"", false},          {".con", false},   {"clock", false},     {"co\xC3\xB1", false},
      {"c\0n"s, false},     {"con\0"s, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_reserved_device_name(c.name), c.reserved) << "name: " << c.name;
  }
}

TEST(CheckNameTest, GivesTheMessageOfTheFirstFailingRule) {
  struct Case {
    std::string name;
    std::optional<std::string> message;
  };
  const std::string colon_in_300_bytes = std::string(150, 'a') + ":" + std::string(149, 'b');
  const std::vector<Case> cases = {
      {"Bericht 2024.pdf", std::nullopt},
      {"Ünïcödé ✓", std::nullopt},
      {"a\x7F"
       "b",
       std::nullopt},
      {"", "Dateiname ist leer oder ein Verzeichnisverweis"},
      {".", "Dateiname ist leer oder ein Verzeichnisverweis"},
      {"..", "Dateiname ist leer oder ein Verzeichnisverweis"},
      {"...", kTrailing},
      {std::string(255, 'x'), std::nullopt},
      {std::string(256, 'x'), "Dateiname ist zu lang (256 Bytes, maximal 255)"},
      {colon_in_300_bytes, "Dateiname ist zu lang (300 Bytes, maximal 255)"},
      // 128 two-byte characters: the count is in bytes, not characters.
      {[] {
         std::string s;
         for (int i = 0; i < 128; ++i) s += "\xC3\xA4";
         return s;
       }(),
       "Dateiname ist zu lang (256 Bytes, maximal 255)"},
      {"nul",
       "\"nul\" ist unter Windows ein reservierter Gerätename und kann dort nicht "
       "synchronisiert werden"},
      {"Con.txt",
       "\"Con.txt\" ist unter Windows ein reservierter Gerätename und kann dort nicht "
       "synchronisiert werden"},
      {"a/b", "Dateiname enthält das unzulässige Zeichen \"/\""},
      {"a:b", "Dateiname enthält das unzulässige Zeichen \":\""},
      {"a\\b", "Dateiname enthält das unzulässige Zeichen \"\\\""},
      {"a\0b"s, "Dateiname enthält das unzulässige Zeichen \"\0\""s},
      {"a?b", "Dateiname enthält \"?\" — unter Windows unzulässig"},
      {"a|b", "Dateiname enthält \"|\" — unter Windows unzulässig"},
      {"say \"hi\"", "Dateiname enthält \"\"\" — unter Windows unzulässig"},
      {"a\tb", "Dateiname enthält \"Steuerzeichen 0x09\" — unter Windows unzulässig"},
      {"a\x1F"
       "b",
       "Dateiname enthält \"Steuerzeichen 0x1f\" — unter Windows unzulässig"},
      // The first offending character decides, whatever its kind.
      {"a*b/c", "Dateiname enthält \"*\" — unter Windows unzulässig"},
      {"a\nb?", "Dateiname enthält \"Steuerzeichen 0x0a\" — unter Windows unzulässig"},
      {"a:b.", "Dateiname enthält das unzulässige Zeichen \":\""},
      {"name.", kTrailing},
      {"name ", kTrailing},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check_name(c.name), c.message) << "name: " << c.name;
  }
}

TEST(SanitizeForTest, ReplacesWhatEachRuleSetRefuses) {
  struct Case {
    std::string name;
    RuleSet rules;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"a/b:c", RuleSet::MacOs, "a_b_c"},
      {"a\\b\0c"s, RuleSet::MacOs, "a_b_c"},
      {"CON", RuleSet::MacOs, "CON"},
      {"a?", RuleSet::MacOs, "a?"},
      {"tab\there.", RuleSet::MacOs, "tab\there."},
      {"", RuleSet::MacOs, ""},
      {"..", RuleSet::MacOs, ".."},
      {"CON", RuleSet::Windows, "_CON"},
      {"a?", RuleSet::Windows, "a_"},
      {"name.", RuleSet::Windows, "name_"},
      {"con.", RuleSet::Windows, "_con_"},
      {"name..", RuleSet::Windows, "name._"},
      {"trail ", RuleSet::Windows, "trail_"},
      {"a\tb<c>d*e|f\"g", RuleSet::Windows, "a_b_c_d_e_f_g"},
      {"ä:ö", RuleSet::Windows, "ä_ö"},
      {"", RuleSet::Windows, ""},
      {"..", RuleSet::Windows, "._"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sanitize_for(c.name, c.rules), c.expected) << "name: " << c.name;
  }
}

TEST(ClashMarkedNameTest, PutsTheTagsLastSixCharactersBeforeTheLastExtension) {
  struct Case {
    std::string name;
    std::string tag;
    std::string expected;
  };
  const std::string ulid = "01HZX8K2P3Q4R5S6T7V8W9Y0AB";
  const std::vector<Case> cases = {
      {"Foto.JPG", ulid, "Foto (W9Y0AB).JPG"},
      {"archive.tar.gz", ulid, "archive.tar (W9Y0AB).gz"},
      {".profile", ulid, ".profile (W9Y0AB)"},
      {"README", ulid, "README (W9Y0AB)"},
      {"file.", ulid, "file (W9Y0AB)."},
      {"x.txt", "abc", "x (abc).txt"},
      {"x.txt", "", "x ().txt"},
      // Characters, not bytes: the marker keeps whole multi-byte characters.
      {"x.txt", "abcäöüßé✓", "x (äöüßé✓).txt"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(clash_marked_name(c.name, c.tag), c.expected) << "name: " << c.name;
  }
}

}  // namespace
}  // namespace zavo_core::naming
