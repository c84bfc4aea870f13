// Small string helpers of TrellUtils.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace trell {
namespace StringUtils {

bool Assign(const std::string& source, std::string& out);
bool IntToString(int value, std::string& out);
bool Int64ToString(int64_t value, std::string& out);
// A new GUID: 36 characters, upper-case hexadecimal in groups 8-4-4-4-12, no braces.
bool CreateUUIDString(std::string& out);
int StringToInt(const std::string& text);
// "Error <n> <system text>"; -1 means errno.
void GetErrorText(std::string& out, int errorNumber = -1);
// True for a name that stays inside the folder it is joined to: one path component, not "."
// or "..".
bool IsPlainFileName(const std::string& name);
// A URL as it may be logged: scheme://host[:port]/path, with user information and query
// (and fragment) replaced by kRedactedMarker, since they carry passwords and tokens.
std::string RedactUrl(const std::string& url);
inline constexpr const char* kRedactedMarker = "***";
// Each byte for which escape() holds as "%XX" (upper-case hexadecimal).
std::string PercentEncode(std::string_view text, bool (*escape)(unsigned char));
// Every "%XX" of two hexadecimal digits as its byte; any other "%" stays as it is.
std::string PercentDecode(std::string_view text);

}  // namespace StringUtils
}  // namespace trell
