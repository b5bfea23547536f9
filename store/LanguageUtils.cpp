/*
 * Maps the system's configured locale to an English country name in three steps. SystemLocaleName
 * finds the locale text, first a LANG line in the root's etc/default/locale file and otherwise the
 * LANG environment variable. LanguageIdFromLocale normalizes it to language_TERRITORY with an
 * optional modifier and binary-searches the sorted kLocales table. CountryOfLanguageId then scans
 * kCountries in order for that identifier. SystemCountryName chains the three and writes its
 * argument only when a name came out, so a caller's preset survives any unknown step.
 */
#include "store/LanguageUtils.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <fstream>
#include <utility>

#include "common/Paths.h"

namespace sdr::store {
namespace {

// One row of kCountries. CountryOfLanguageId returns the first row in table order that has the
// identifier, so row order decides the result; many identifiers share one name, for example 1036,
// 1150 and 1155 all give France.
struct CountryPair {
  std::uint16_t languageId;
  // Views into the string literals of the constant table, so what CountryOfLanguageId hands out
  // stays valid for the whole program.
  std::string_view country;
};

// Language identifiers and the English names of their countries, searched in
// this order. The names are compared with the server lists' country column and
// stay exactly as they are.
constexpr std::array<CountryPair, 215> kCountries = {{
    {1078, "South Africa"},
    {1052, "Albania"},
    {1156, "France"},
    {1118, "Ethiopia"},
    {5121, "Algeria"},
    {15361, "Bahrain"},
    {3073, "Egypt"},
    {2049, "Iraq"},
    {11265, "Jordan"},
    {13313, "Kuwait"},
    {12289, "Lebanon"},
    {4097, "Libya"},
    {6145, "Morocco"},
    {8193, "Oman"},
    {16385, "Qatar"},
    {1025, "Saudi Arabia"},
    {10241, "Syria"},
    {7169, "Tunisia"},
    {14337, "U.A.E."},
    {9217, "Yemen"},
    {1067, "Armenia"},
    {1101, "India"},
    {2092, "Azerbaijan"},
    {1068, "Azerbaijan"},
    {1093, "Bangladesh"},
    {1133, "Russia"},
    {1069, "Spain"},
    {1059, "Belarus"},
    {30746, "Bosnia and Herzegovina"},
    {8218, "Bosnia and Herzegovina"},
    {5146, "Bosnia and Herzegovina"},
    {1150, "France"},
    {1026, "Bulgaria"},
    {1170, "Iraq"},
    {1027, "Spain"},
    {3076, "Hong Kong"},
    {5124, "Macao"},
    {4100, "Singapore"},
    {4, "China"},
    {31748, "Taiwan"},
    {1155, "France"},
    {4122, "Bosnia and Herzegovina"},
    {1050, "Croatia"},
    {1029, "Czech Republic"},
    {1030, "Denmark"},
    {1164, "Afghanistan"},
    {1125, "Maldives"},
    {2067, "Belgium"},
    {1043, "Netherlands"},
    {3081, "Australia"},
    {10249, "Belize"},
    {4105, "Canada"},
    {9225, "Caribbean"},
    {16393, "India"},
    {6153, "Ireland"},
    {8201, "Jamaica"},
    {17417, "Malaysia"},
    {5129, "New Zealand"},
    {13321, "Philippines"},
    {18441, "Singapore"},
    {7177, "South Africa"},
    {11273, "Trinidad and Tobago"},
    {2057, "United Kingdom"},
    {1033, "United States"},
    {12297, "Zimbabwe"},
    {1061, "Estonia"},
    {1080, "Faroe Islands"},
    {1124, "Philippines"},
    {1035, "Finland"},
    {2060, "Belgium"},
    {3084, "Canada"},
    {1036, "France"},
    {5132, "Luxembourg"},
    {6156, "Monaco"},
    {4108, "Switzerland"},
    {1122, "Netherlands"},
    {1110, "Spain"},
    {1079, "Georgia"},
    {3079, "Austria"},
    {1031, "Germany"},
    {5127, "Liechtenstein"},
    {4103, "Luxembourg"},
    {2055, "Switzerland"},
    {1032, "Greece"},
    {1135, "Greenland"},
    {1095, "India"},
    {1128, "Nigeria"},
    {1141, "United States"},
    {1037, "Israel"},
    {1081, "India"},
    {1038, "Hungary"},
    {1039, "Iceland"},
    {1136, "Nigeria"},
    {1057, "Indonesia"},
    {2141, "Canada"},
    {1117, "Canada"},
    {2108, "Ireland"},
    {1076, "South Africa"},
    {1077, "South Africa"},
    {1040, "Italy"},
    {2064, "Switzerland"},
    {1041, "Japan"},
    {1099, "India"},
    {1087, "Kazakhstan"},
    {1107, "Cambodia"},
    {1158, "Guatemala"},
    {1159, "Rwanda"},
    {1111, "India"},
    {1042, "Korea"},
    {1088, "Kyrgyzstan"},
    {1108, "Lao PDR"},
    {1062, "Latvia"},
    {1063, "Lithuanian"},
    {2094, "Germany"},
    {1134, "Luxembourg"},
    {1071, "Macedonia"},
    {2110, "Brunei Darassalam"},
    {1086, "Malaysia"},
    {1100, "India"},
    {1082, "Malta"},
    {1153, "New Zealand"},
    {1146, "Chile"},
    {1102, "India"},
    {1148, "Canada"},
    {1104, "Mongolia"},
    {2128, "Mongolia"},
    {1121, "Nepal"},
    {1044, "Norway"},
    {2068, "Norway"},
    {1154, "France"},
    {1096, "India"},
    {1123, "Afghanistan"},
    {1065, "Iran"},
    {1045, "Poland"},
    {1046, "Brazil"},
    {2070, "Portugal"},
    {2151, "Senegal"},
    {1094, "India"},
    {2118, "Pakistan"},
    {1131, "Bolivia"},
    {2155, "Ecuador"},
    {3179, "Peru"},
    {1048, "Romania"},
    {1047, "Switzerland"},
    {1049, "Russia"},
    {1157, "Russia"},
    {9275, "Finland"},
    {4155, "Norway"},
    {5179, "Sweden"},
    {3131, "Finland"},
    {1083, "Norway"},
    {2107, "Sweden"},
    {8251, "Finland"},
    {6203, "Norway"},
    {7227, "Sweden"},
    {1103, "India"},
    {7194, "Bosnia and Herzegovina"},
    {6170, "Bosnia and Herzegovina"},
    {3098, "Serbia and Montenegro"},
    {2074, "Serbia and Montenegro"},
    {1132, "South Africa"},
    {2098, "Botswana"},
    {1074, "South Africa"},
    {2137, "Pakistan"},
    {1115, "Sri Lanka"},
    {1051, "Slovakia"},
    {1060, "Slovenia"},
    {11274, "Argentina"},
    {16394, "Bolivia"},
    {13322, "Chile"},
    {9226, "Colombia"},
    {5130, "Costa Rica"},
    {7178, "Dominican Republic"},
    {12298, "Ecuador"},
    {17418, "El Salvador"},
    {4106, "Guatemala"},
    {18442, "Honduras"},
    {2058, "Mexico"},
    {19466, "Nicaragua"},
    {6154, "Panama"},
    {15370, "Paraguay"},
    {10250, "Peru"},
    {20490, "Puerto Rico"},
    {3082, "Spain"},
    {1034, "Spain"},
    {21514, "United States"},
    {14346, "Uruguay"},
    {8202, "Venezuela"},
    {1089, "Kenya"},
    {2077, "Finland"},
    {1053, "Sweden"},
    {1114, "Syria"},
    {1064, "Tajikistan"},
    {2143, "Algeria"},
    {1097, "India"},
    {2121, "Sri Lanka"},
    {1092, "Russia"},
    {1098, "India"},
    {1054, "Thailand"},
    {1105, "China"},
    {2163, "Eritrea"},
    {1139, "Ethiopia"},
    {1055, "Turkey"},
    {1090, "Turkmenistan"},
    {1058, "Ukraine"},
    {1070, "Germany"},
    {1152, "China"},
    {2115, "Uzbekistan"},
    {1091, "Uzbekistan"},
    {2051, "Spain"},
    {1066, "Vietnam"},
    {1106, "United Kingdom"},
    {1160, "Senegal"},
    {1144, "China"},
    {1130, "Nigeria"},
}};

// One row of kLocales. A name with a modifier is its own key, separate from the plain name: az_AZ
// gives 1068, and az_AZ@cyrillic gives 2092.
struct LocaleId {
  std::string_view locale;
  std::uint16_t languageId;
};

// POSIX locale names (language_TERRITORY[@modifier]) and the language identifier
// the same language and country have on the system the lists were made for.
// Sorted by name.
constexpr LocaleId kLocales[] = {
    {"af_ZA", 1078},          {"am_ET", 1118},          {"ar_AE", 14337},         {"ar_BH", 15361},
    {"ar_DZ", 5121},          {"ar_EG", 3073},          {"ar_IQ", 2049},          {"ar_JO", 11265},
    {"ar_KW", 13313},         {"ar_LB", 12289},         {"ar_LY", 4097},          {"ar_MA", 6145},
    {"ar_OM", 8193},          {"ar_QA", 16385},         {"ar_SA", 1025},          {"ar_SY", 10241},
    {"ar_TN", 7169},          {"ar_YE", 9217},          {"arn_CL", 1146},         {"as_IN", 1101},
    {"az_AZ", 1068},          {"az_AZ@cyrillic", 2092}, {"ba_RU", 1133},          {"be_BY", 1059},
    {"bg_BG", 1026},          {"bn_BD", 2117},          {"bn_IN", 1093},          {"bo_CN", 1105},
    {"br_FR", 1150},          {"bs_BA", 5146},          {"bs_BA@cyrillic", 8218}, {"ca_ES", 1027},
    {"ca_ES@valencia", 2051}, {"ckb_IQ", 1170},         {"co_FR", 1155},          {"cs_CZ", 1029},
    {"cy_GB", 1106},          {"da_DK", 1030},          {"de_AT", 3079},          {"de_CH", 2055},
    {"de_DE", 1031},          {"de_LI", 5127},          {"de_LU", 4103},          {"dsb_DE", 2094},
    {"dv_MV", 1125},          {"el_GR", 1032},          {"en_AU", 3081},          {"en_BZ", 10249},
    {"en_CA", 4105},          {"en_GB", 2057},          {"en_IE", 6153},          {"en_IN", 16393},
    {"en_JM", 8201},          {"en_MY", 17417},         {"en_NZ", 5129},          {"en_PH", 13321},
    {"en_SG", 18441},         {"en_TT", 11273},         {"en_US", 1033},          {"en_ZA", 7177},
    {"en_ZW", 12297},         {"es_AR", 11274},         {"es_BO", 16394},         {"es_CL", 13322},
    {"es_CO", 9226},          {"es_CR", 5130},          {"es_DO", 7178},          {"es_EC", 12298},
    {"es_ES", 3082},          {"es_GT", 4106},          {"es_HN", 18442},         {"es_MX", 2058},
    {"es_NI", 19466},         {"es_PA", 6154},          {"es_PE", 10250},         {"es_PR", 20490},
    {"es_PY", 15370},         {"es_SV", 17418},         {"es_US", 21514},         {"es_UY", 14346},
    {"es_VE", 8202},          {"et_EE", 1061},          {"eu_ES", 1069},          {"fa_AF", 1164},
    {"fa_IR", 1065},          {"ff_SN", 2151},          {"fi_FI", 1035},          {"fil_PH", 1124},
    {"fo_FO", 1080},          {"fr_BE", 2060},          {"fr_CA", 3084},          {"fr_CH", 4108},
    {"fr_FR", 1036},          {"fr_LU", 5132},          {"fr_MC", 6156},          {"fy_NL", 1122},
    {"ga_IE", 2108},          {"gl_ES", 1110},          {"gsw_FR", 1156},         {"gu_IN", 1095},
    {"ha_NG", 1128},          {"haw_US", 1141},         {"he_IL", 1037},          {"hi_IN", 1081},
    {"hr_BA", 4122},          {"hr_HR", 1050},          {"hsb_DE", 1070},         {"hu_HU", 1038},
    {"hy_AM", 1067},          {"id_ID", 1057},          {"ig_NG", 1136},          {"ii_CN", 1144},
    {"is_IS", 1039},          {"it_CH", 2064},          {"it_IT", 1040},          {"iu_CA", 1117},
    {"iu_CA@latin", 2141},    {"ja_JP", 1041},          {"ka_GE", 1079},          {"kk_KZ", 1087},
    {"kl_GL", 1135},          {"km_KH", 1107},          {"kn_IN", 1099},          {"ko_KR", 1042},
    {"kok_IN", 1111},         {"ky_KG", 1088},          {"lb_LU", 1134},          {"lo_LA", 1108},
    {"lt_LT", 1063},          {"lv_LV", 1062},          {"mi_NZ", 1153},          {"mk_MK", 1071},
    {"ml_IN", 1100},          {"mn_CN", 2128},          {"mn_MN", 1104},          {"moh_CA", 1148},
    {"mr_IN", 1102},          {"ms_BN", 2110},          {"ms_MY", 1086},          {"mt_MT", 1082},
    {"nb_NO", 1044},          {"ne_NP", 1121},          {"nl_BE", 2067},          {"nl_NL", 1043},
    {"nn_NO", 2068},          {"no_NO", 1044},          {"nso_ZA", 1132},         {"oc_FR", 1154},
    {"or_IN", 1096},          {"pa_IN", 1094},          {"pa_PK", 2118},          {"pl_PL", 1045},
    {"prs_AF", 1164},         {"ps_AF", 1123},          {"pt_BR", 1046},          {"pt_PT", 2070},
    {"quc_GT", 1158},         {"quz_BO", 1131},         {"quz_EC", 2155},         {"quz_PE", 3179},
    {"rm_CH", 1047},          {"ro_RO", 1048},          {"ru_RU", 1049},          {"rw_RW", 1159},
    {"sa_IN", 1103},          {"sah_RU", 1157},         {"sd_PK", 2137},          {"se_FI", 3131},
    {"se_NO", 1083},          {"se_SE", 2107},          {"si_LK", 1115},          {"sk_SK", 1051},
    {"sl_SI", 1060},          {"sma_NO", 6203},         {"sma_SE", 7227},         {"smj_NO", 4155},
    {"smj_SE", 5179},         {"smn_FI", 9275},         {"sms_FI", 8251},         {"sq_AL", 1052},
    {"sr_BA", 6170},          {"sr_BA@cyrillic", 7194}, {"sr_ME", 11290},         {"sr_RS", 3098},
    {"sr_RS@latin", 2074},    {"sv_FI", 2077},          {"sv_SE", 1053},          {"sw_KE", 1089},
    {"syr_SY", 1114},         {"ta_IN", 1097},          {"ta_LK", 2121},          {"te_IN", 1098},
    {"tg_TJ", 1064},          {"th_TH", 1054},          {"ti_ER", 2163},          {"ti_ET", 1139},
    {"tk_TM", 1090},          {"tn_BW", 2098},          {"tn_ZA", 1074},          {"tr_TR", 1055},
    {"tt_RU", 1092},          {"tzm_DZ", 2143},         {"ug_CN", 1152},          {"uk_UA", 1058},
    {"uz_UZ", 1091},          {"uz_UZ@cyrillic", 2115}, {"vi_VN", 1066},          {"wo_SN", 1160},
    {"xh_ZA", 1076},          {"yo_NG", 1130},          {"zh_CN", 2052},          {"zh_HK", 3076},
    {"zh_MO", 5124},          {"zh_SG", 4100},          {"zh_TW", 1028},          {"zu_ZA", 1077},
};

// Turns the text after LANG= into a bare value. Trailing carriage returns, spaces and tabs go
// first, so lines with CRLF ends or trailing blanks still end in the quote; then one pair of
// matching outer quotes is removed, so "de_CH.UTF-8" followed by a carriage return becomes
// de_CH.UTF-8. Leading blanks are kept, and mismatched quotes or a lone quote stay as they are.
std::string Unquote(std::string value) {
  while (!value.empty() && (value.back() == '\r' || value.back() == ' ' || value.back() == '\t')) {
    value.pop_back();
  }
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front()) {
    value = value.substr(1, value.size() - 2);
  }
  return value;
}

// lower_bound needs kLocales sorted by plain byte comparison, the order std::string_view's < uses,
// so a new row must be placed by that order: an underscore sorts before lowercase letters, which
// is why ar_YE comes before arn_CL. Only an exact match counts; a name that merely shares a prefix
// gives 0.
std::uint16_t Lookup(std::string_view name) {
  const auto end = std::end(kLocales);
  const auto found = std::lower_bound(
      std::begin(kLocales), end, name,
      [](const LocaleId& entry, std::string_view key) { return entry.locale < key; });
  // 0 means not found; no row of kLocales carries 0, so the two cannot be confused.
  return found != end && found->locale == name ? found->languageId : 0;
}

}  // namespace

// The modifier is cut first, from the first @ to the end, then the codeset from the first dot of
// what remains. The language part is lowercased and the territory uppercased, ASCII only, so
// de_ch.utf8 and DE_CH both become de_CH and give 2055. With a modifier, the full key is tried
// first and the plain name second: sr_RS.UTF-8@latin finds sr_RS@latin (2074), while az_AZ@euro
// falls back to az_AZ (1068).
std::uint16_t LanguageIdFromLocale(std::string_view posixLocale) {
  // language[_territory][.codeset][@modifier]
  std::string_view modifier;
  if (const auto at = posixLocale.find('@'); at != std::string_view::npos) {
    modifier = posixLocale.substr(at);
    posixLocale = posixLocale.substr(0, at);
  }
  if (const auto dot = posixLocale.find('.'); dot != std::string_view::npos) {
    posixLocale = posixLocale.substr(0, dot);
  }
  const auto underscore = posixLocale.find('_');
  // A locale without a territory, such as C, POSIX or a bare de, gives 0 rather than a guess.
  if (underscore == std::string_view::npos) return 0;
  std::string name;
  for (std::size_t i = 0; i < posixLocale.size(); ++i) {
    char c = posixLocale[i];
    // The underscore itself passes unchanged, and the modifier keeps its own case, so
    // az_AZ@Cyrillic misses the @cyrillic row and falls back to the plain name.
    if (i < underscore && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (i > underscore && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    name += c;
  }
  if (!modifier.empty()) {
    if (const std::uint16_t id = Lookup(name + std::string(modifier))) return id;
  }
  return Lookup(name);
}

// Linear scan in table order, where the first row with the identifier wins. An identifier with no
// row gives an empty view: 0 from an unknown locale does, and so does 2052, which zh_CN yields.
std::string_view CountryOfLanguageId(std::uint16_t languageId) {
  for (const CountryPair& pair : kCountries) {
    if (pair.languageId == languageId) return pair.country;
  }
  return {};
}

// Returns the first LANG value in the file that is not empty after unquoting; a missing or
// unreadable file yields no lines, so control goes straight to the environment. Commented lines
// and keys such as LANGUAGE= never match, because the text must begin with exactly LANG= once
// leading blanks are skipped.
std::string SystemLocaleName() {
  std::ifstream file(paths::Root() / "etc/default/locale");
  std::string line;
  while (std::getline(file, line)) {
    const auto start = line.find_first_not_of(" \t");
    if (start == std::string::npos) continue;
    line = line.substr(start);
    // Exactly one space after export is expected; export followed by a tab or by two spaces leaves
    // the line unmatched.
    if (line.rfind("export ", 0) == 0) line = line.substr(7);
    if (line.rfind("LANG=", 0) == 0) {
      std::string value = Unquote(line.substr(5));
      // An empty value such as LANG="" does not end the search; a later LANG line or the
      // environment may still supply one.
      if (!value.empty()) return value;
    }
  }
  // The environment value is returned as it stands, without unquoting; an unset variable gives an
  // empty string, which LanguageIdFromLocale maps to 0.
  const char* lang = std::getenv("LANG");
  return lang != nullptr ? std::string(lang) : std::string();
}

// With LANG=de_CH.UTF-8 the chain gives 2055 and then Switzerland, while LANG=C leaves country as
// it was.
void SystemCountryName(std::string& country) {
  const std::string_view name = CountryOfLanguageId(LanguageIdFromLocale(SystemLocaleName()));
  if (!name.empty()) country = std::string(name);
}

}  // namespace sdr::store
