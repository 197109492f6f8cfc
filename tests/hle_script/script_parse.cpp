// Reading and checking a script: lines, tokens, numbers and each kind's operand rule.
// Everything is checked here, before the first line runs, so that a bad script runs
// nothing.
#include <cstdio>
#include <cstdlib>
#include <set>

#include "hle_script.h"

namespace {

bool is_sep(char c) { return c == ' ' || c == '\t'; }

// The token starting at or after *pos; *pos moves past it. False at the line's end.
bool next_token(const std::string& line, std::size_t* pos, std::string* token, std::size_t* start = nullptr) {
  std::size_t p = *pos;
  while (p < line.size() && is_sep(line[p])) ++p;
  if (p >= line.size()) {
    *pos = p;
    return false;
  }
  std::size_t e = p;
  while (e < line.size() && !is_sep(line[e])) ++e;
  if (start) *start = p;
  token->assign(line, p, e - p);
  *pos = e;
  return true;
}

// Gives 0 to 15, or -1 for other characters. script_parse_number also compares it with the base,
// which refuses letters in a decimal number.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Shifting a 64-bit value by 64 is undefined in C++, so full width is handled apart. Width 8 gives
// 0xFF.
u64 width_mask(u32 width) { return width >= 64 ? ~0ull : (1ull << width) - 1; }

// A decimal floating-point number: [sign] digits [. digits] [e [sign] digits], with at
// least one digit before the exponent.
bool parse_decimal_double(const std::string& s, double* out) {
  // The form is checked by hand because strtod alone would also take leading blanks, "inf", "nan"
  // and hex floats, and would stop quietly at trailing junk.
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  std::size_t digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  if (i != s.size()) return false;
  *out = std::strtod(s.c_str(), nullptr);
  return true;
}

// fN=X: true when the token has that form (N and X may still be bad: *reason says).
bool is_fpr_token(const std::string& t) { return t.size() >= 2 && t[0] == 'f' && t.find('=') != std::string::npos; }

// Needs a token that passed is_fpr_token, since eq is used without a check. For "f3=1.5" eq is 2,
// n_text is "3" and the value text is "1.5".
bool parse_fpr(const std::string& t, script_fpr* out, std::string* reason) {
  const std::size_t eq = t.find('=');
  const std::string n_text = t.substr(1, eq - 1);
  u64 n = 0;
  // The order of the tests matters: strtoull runs only on one or two digits, so it cannot
  // overflow. "f03" means register 3; "f0" is refused.
  if (n_text.empty() || n_text.size() > 2 || n_text.find_first_not_of("0123456789") != std::string::npos ||
      (n = std::strtoull(n_text.c_str(), nullptr, 10)) < 1 || n > SCRIPT_FPR_MAX) {
    *reason = "floating-point register outside f1-f13";
    return false;
  }
  double value = 0;
  if (!parse_decimal_double(t.substr(eq + 1), &value)) {
    *reason = "not a decimal floating-point number";
    return false;
  }
  out->n = static_cast<u8>(n);
  out->value = value;
  return true;
}

bool parse_hex_bytes(const std::string& t, std::string* out, std::string* reason) {
  if (t.size() % 2 != 0) {
    *reason = "odd number of hex digits";
    return false;
  }
  out->clear();
  out->reserve(t.size() / 2);
  // Two digits make one byte, high half first: "4a" gives 4 << 4 | 10 = 0x4A. On a bad digit, out
  // keeps the bytes decoded before it.
  for (std::size_t i = 0; i < t.size(); i += 2) {
    const int hi = hex_digit(t[i]);
    const int lo = hex_digit(t[i + 1]);
    if (hi < 0 || lo < 0) {
      *reason = "non-hex data";
      return false;
    }
    out->push_back(static_cast<char>(hi << 4 | lo));
  }
  return true;
}

bool add_value(script_line* out, u64 v) {
  if (out->count >= static_cast<u32>(SCRIPT_VALUES)) return false;
  out->v[out->count++] = v;
  return true;
}

}  // namespace

// Width must be 1 to 64, or the shifts below are undefined. *out is written only on success; a
// negative number is stored as two's complement cut to the width.
bool script_parse_number(const std::string& token, bool allow_negative, u32 width, u64* out, std::string* reason) {
  std::size_t i = 0;
  const bool negative = !token.empty() && token[0] == '-';
  if (negative) {
    if (!allow_negative) {
      *reason = "negative number where none may be";
      return false;
    }
    ++i;
  }
  int base = 10;
  // Looked for after the sign, so "-0x10" is valid. A bare "0x" leaves no digits and fails the
  // next check, as does "-".
  if (token.size() - i >= 2 && token[i] == '0' && (token[i + 1] == 'x' || token[i + 1] == 'X')) {
    base = 16;
    i += 2;
  }
  if (i >= token.size()) {
    *reason = "not a number";
    return false;
  }
  u64 magnitude = 0;
  bool overflow = false;
  for (; i < token.size(); ++i) {
    const int d = hex_digit(token[i]);
    if (d < 0 || d >= base) {
      *reason = "not a number";
      return false;
    }
    // Tested before multiplying, as the product could wrap unnoticed. With magnitude
    // 1844674407370955161 in base 10, a 5 still fits and a 6 does not. The loop goes on after
    // overflow so that a later bad character is still reported as "not a number".
    if (magnitude > (~0ull - static_cast<u64>(d)) / static_cast<u64>(base)) overflow = true;
    magnitude = magnitude * static_cast<u64>(base) + static_cast<u64>(d);
  }
  const u64 mask = width_mask(width);
  // Negative values reach down to -2^(width-1); unsigned ones up to 2^width - 1.
  const u64 neg_limit = 1ull << (width - 1);
  // For width 8 this admits -128 to 255: -128 has magnitude 128, equal to neg_limit, and is stored
  // as 0x80, while -129 and 256 are refused.
  if (overflow || (!negative && magnitude > mask) || (negative && magnitude > neg_limit)) {
    *reason = "number does not fit in " + std::to_string(width) + " bits";
    return false;
  }
  *out = negative ? ((~magnitude + 1) & mask) : magnitude;
  return true;
}

// The kind found by the first token steers how the rest is read. On failure out may be partly
// filled, so use it only after a true result.
bool script_parse_line(const std::string& line, u32 number, script_line* out, std::string* reason) {
  *out = script_line{};
  out->number = number;
  std::size_t pos = 0;
  std::string token;
  next_token(line, &pos, &token);
  const script_kind* kind = script_kind_find(token);
  if (kind == nullptr) {
    *reason = "unknown kind \"" + token.substr(0, 40) + "\"";
    return false;
  }
  out->kind = kind;
  u64 data_len = 0;
  for (int k = 0; k < SCRIPT_OPERANDS && kind->operands[k] != SCRIPT_OP_NONE; ++k) {
    const script_operand op = kind->operands[k];
    if (op == SCRIPT_OP_TEXT) {
      // The rest of the line after exactly one separator, as it stands.
      if (pos >= line.size()) {
        *reason = "missing operand";
        return false;
      }
      // pos stands on the separator after the previous token; skipping just that one keeps further
      // blanks as part of the text. A line ending in that separator gives empty text.
      out->text.assign(line, pos + 1, std::string::npos);
      data_len = out->text.size() + 1;
      pos = line.size();
      continue;
    }
    if (op == SCRIPT_OP_ARGS || op == SCRIPT_OP_ARGS_FP) {
      // Takes all remaining tokens, and none is fine too. fN=X tokens go to fprs and do not count
      // towards the integer limit; for plain ARGS they reach the number parser and fail there.
      while (next_token(line, &pos, &token)) {
        if (op == SCRIPT_OP_ARGS_FP && is_fpr_token(token)) {
          script_fpr f{};
          if (!parse_fpr(token, &f, reason)) return false;
          out->fprs.push_back(f);
          continue;
        }
        u64 v = 0;
        if (!script_parse_number(token, true, 64, &v, reason)) return false;
        if (out->args >= static_cast<u32>(SCRIPT_CALL_ARGS) || !add_value(out, v)) {
          *reason = "extra operand: more than 8 integer arguments";
          return false;
        }
        ++out->args;
      }
      continue;
    }
    if (!next_token(line, &pos, &token)) {
      if (op == SCRIPT_OP_OPT_VALUE) continue;
      *reason = "missing operand";
      return false;
    }
    u64 v = 0;
    switch (op) {
      case SCRIPT_OP_ADDR:
        if (!script_parse_number(token, false, 32, &v, reason)) return false;
        add_value(out, v);
        break;
      case SCRIPT_OP_VALUE:
      case SCRIPT_OP_OPT_VALUE:
        if (!script_parse_number(token, true, kind->width, &v, reason)) return false;
        add_value(out, v);
        // Tells a given 0 from an operand left out.
        out->has_optional = op == SCRIPT_OP_OPT_VALUE;
        break;
      case SCRIPT_OP_NUM:
        if (!script_parse_number(token, false, kind->width, &v, reason)) return false;
        add_value(out, v);
        break;
      case SCRIPT_OP_LEN:
        if (!script_parse_number(token, false, 64, &v, reason)) return false;
        if (v > SCRIPT_DUMP_MAX) {
          *reason = "length above 16 MiB";
          return false;
        }
        add_value(out, v);
        data_len = v;
        break;
      case SCRIPT_OP_HEX:
        if (!parse_hex_bytes(token, &out->text, reason)) return false;
        data_len = out->text.size();
        break;
      case SCRIPT_OP_NAME:
        out->text = token;
        break;
      default:
        break;
    }
  }
  if (next_token(line, &pos, &token)) {
    *reason = "extra operand \"" + token.substr(0, 40) + "\"";
    return false;
  }
  // Sums are 64-bit, so a 32-bit address near the top does not wrap. The end is exclusive: with a
  // 4 GiB limit, address 0xFFFFFFFC and span 4 end exactly at it and pass, and 0xFFFFFFFD fails.
  if (kind->span != 0 || kind->spans_data) {
    // The first number of a ranged kind is its address.
    const u64 end = out->v[0] + kind->span + (kind->spans_data ? data_len : 0);
    if (end > SCRIPT_GUEST_SPACE) {
      *reason = "range passes 4 GiB";
      return false;
    }
  }
  return true;
}

// Goes on after a bad line to collect an error for each one, but hands over lines only when there
// is no error at all.
bool script_parse(const std::string& text, std::vector<script_line>* out, std::vector<script_error>* errors) {
  out->clear();
  errors->clear();
  std::set<u64> func_addrs;  // distinct func addresses, for SCRIPT_FUNCS_MAX
  const script_kind* func_kind = script_kind_find("func");
  u32 number = 0;
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t end = text.find('\n', begin);
    if (end == std::string::npos) end = text.size();
    std::string line(text, begin, end - begin);
    begin = end + 1;
    ++number;
    // A CR is no separator for next_token, so it would otherwise stick to the last token or text.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] == '#') continue;
    script_line parsed;
    std::string reason;
    bool ok = script_parse_line(line, number, &parsed, &reason);
    // insert().second is true only for a new address, so repeated func lines for one address count
    // once.
    if (ok && parsed.kind == func_kind && func_addrs.insert(parsed.v[0]).second &&
        func_addrs.size() > SCRIPT_FUNCS_MAX) {
      ok = false;
      reason = "more than " + std::to_string(SCRIPT_FUNCS_MAX) + " func addresses";
    }
    if (!ok) {
      errors->push_back({number, reason, line.substr(0, SCRIPT_LINE_SHOWN)});
      continue;
    }
    // Once a line has failed, later good lines are checked but not kept; those kept before it are
    // dropped after the loop.
    if (errors->empty()) out->push_back(std::move(parsed));
  }
  if (!errors->empty()) out->clear();
  return errors->empty();
}

void script_report_errors(const std::vector<script_error>& errors) {
  u32 shown = 0;
  for (const script_error& e : errors) {
    if (shown == SCRIPT_ERROR_REPORTS) break;
    ++shown;
    std::string msg = "hle_script: line " + std::to_string(e.line) + ": " + e.reason + ": " + e.text + "\n";
    // Written by length, so a zero byte in the quoted script text does not cut the message.
    std::fwrite(msg.data(), 1, msg.size(), stderr);
  }
  if (errors.size() > shown) {
    std::fprintf(stderr, "hle_script: %zu further bad lines not shown\n", errors.size() - shown);
  }
  std::fflush(stderr);
}
