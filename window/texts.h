// Text rules of the progress window that need no display: accelerator marks and the
// percentage shown beside the bar.
#pragma once

#include <string>

namespace window {

// Every text the window shows, as a dictionary key with its default after the "=". The run
// looks each one up in its own dictionary and hands the results to the window.
inline constexpr const char* kTitle = "$$$/QAR/Title=Tovin Installer";
inline constexpr const char* kCancelButton = "$$$/QAR/CancelButton=&Cancel";
inline constexpr const char* kRetryButton = "$$$/QAR/RetryButton=&Retry";
inline constexpr const char* kCloseButton = "$$$/QAR/CloseButton=&Close";
inline constexpr const char* kInstallPackage = "$$$/QAR/InstallPackage=Initializing Installer";
inline constexpr const char* kProgressNumber = "$$$/QAR/ProgressNumber=@#<percentage>@#%";
inline constexpr const char* kProgressComplete = "$$$/QAR/ProgressComplete=complete";
inline constexpr const char* kEncounteredIssues =
    "$$$/QAR/EncounteredIssues=We've encountered the following issues";
inline constexpr const char* kNetworkUnavailable =
    "$$$/QAR/NetworkUnavailable=Please connect to internet, then try again.";
inline constexpr const char* kSupportText =
    "$$$/QAR/ContactCustomerSupportText=Customer support website";
inline constexpr const char* kSupportLink =
    "$$$/QAR/CustomerSupportLink=https://support.example.com/installer-errors";
inline constexpr const char* kAuthPrompt =
    "$$$/QAR/AuthProxyErrorLabel=Please provide your proxy server username and password";
inline constexpr const char* kAuthUser = "$$$/QAR/AuthProxyUsernameLabel=Username";
inline constexpr const char* kAuthPassword = "$$$/QAR/AuthProxyPasswordLabel=Password";
inline constexpr const char* kRemember = "$$$/QAR/RememberCredentials=Remember my credentials";
inline constexpr const char* kAuthSubmit = "$$$/QAR/AuthProxySubmitButton=&Continue";
inline constexpr const char* kAuthCancel = "$$$/QAR/AuthProxyCancelButton=&Cancel";
inline constexpr const char* kQuitConfirm = "$$$/QAR/QuitConfirm=Are you sure you want to cancel?";
inline constexpr const char* kQuitYes = "$$$/QAR/CancelConfirmYes=&Yes";
inline constexpr const char* kQuitNo = "$$$/QAR/CancelConfirmNo=&No";
inline constexpr const char* kUpdateConfirm =
    "$$$/QAR/UpdateConfirm=A new version of Nimbrel desktop is available.Update now?";
inline constexpr const char* kUpdateYes = "$$$/QAR/UpdateConfirmYes=&Update";
inline constexpr const char* kLater = "$$$/QAR/LaterButton=&Later";

inline constexpr const char* kWindowTextKeys[] = {kTitle,
                                                  kCancelButton,
                                                  kRetryButton,
                                                  kCloseButton,
                                                  kInstallPackage,
                                                  kProgressNumber,
                                                  kProgressComplete,
                                                  kEncounteredIssues,
                                                  kNetworkUnavailable,
                                                  kSupportText,
                                                  kSupportLink,
                                                  kAuthPrompt,
                                                  kAuthUser,
                                                  kAuthPassword,
                                                  kRemember,
                                                  kAuthSubmit,
                                                  kAuthCancel,
                                                  kQuitConfirm,
                                                  kQuitYes,
                                                  kQuitNo,
                                                  kUpdateConfirm,
                                                  kUpdateYes,
                                                  kLater};

// The default text of a key: what follows its first "=", or "" without one.
std::string defaultText(const std::string& key);

// "Cancel(&C)" loses its bracketed accelerator; elsewhere every "&" goes. A "(&" without a
// ")" after it loses only its "&".
std::string removeHotKeyAcceleratorFromString(const std::string& text);

// The same text in GTK's mnemonic syntax: the first "&X" becomes "_X" (shown without the mark,
// Alt+X), literal underscores are doubled, a bracketed accelerator is dropped.
std::string toMnemonicLabel(const std::string& text);

// Every "@#<percentage>@#" in `format` replaced by `percent`.
std::string fillPercentage(const std::string& format, int percent);

// What one percentage update changes.
struct PercentStep {
  bool moveBar = false;
  double bar = 0.0;  // 0 to 100
  bool changeText = false;
  int shown = 0;  // the whole percentage for the text, when changeText
};

// The bar follows the value; the text shows its whole part while that lies in 0..99 and
// differs from `lastPercent`. Out-of-range values are clamped before they become integers;
// NaN changes nothing.
PercentStep percentStep(float percent, int lastPercent);

}  // namespace window
