// The texts the launcher writes: both launch scripts, the PowerShell
// command and the desktop entry. Pure functions, so every host tests all of
// them.
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/path.h"
#include "base/text.h"
#include "launcher/internal.h"
#include "platform/layout.h"
#include "platform/owned_names.h"
#include "platform/platform.h"

namespace velk::launcher {
namespace {

// A batch file is read in the console's OEM code page, where a double quote
// would end the quoted value (and let the rest run as a command), a line
// break would start a new command, and any non-ASCII byte would be misread.
bool BatchSafeKey(std::string_view key) {
  for (unsigned char c : key) {
    if (c == '"' || c < 0x20 || c >= 0x7f) return false;
  }
  return true;
}

std::string DoublePercent(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '%') out += '%';
    out += c;
  }
  return out;
}

// One POSIX shell word in single quotes; a single quote ends the quoting,
// is escaped, and the quoting starts again.
std::string ShellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

// PowerShell ends a single-quoted string at any of its four single quote
// characters; doubling one gives it literally.
std::string DoubleSingleQuotes(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    long cp = text::DecodeUtf8(s, i, &len);
    std::string_view ch = s.substr(i, len);
    out += ch;
    if (cp == '\'' || (cp >= 0x2018 && cp <= 0x201b)) out += ch;
    i += len;
  }
  return out;
}

bool ValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    if (text::DecodeUtf8(s, i, &len) < 0) return false;
    i += len;
  }
  return true;
}

// A desktop entry's string value: backslash escapes for the characters a
// line cannot hold, and \s for a leading blank, which readers would trim.
std::string DesktopString(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case ' ': out += i == 0 ? "\\s" : " "; break;
      default: out += c;
    }
  }
  return out;
}

// One argument of an Exec line: always in double quotes, where ", `, $ and
// \ take a backslash; % is the field-code character and is doubled. The
// result is then escaped once more as a string value.
std::string ExecArg(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  out += '"';
  return out;
}

// Finds the folder the script lies in through every link on the way, to
// the script or to a folder above it, so that a link from elsewhere acts
// on the installation it points to and never on the folder it lies in.
// readlink without -f, which not every system's readlink takes; the hops
// are counted because a loop of links would never end. SELF is left
// holding the script's own name.
constexpr char kShellFindSelf[] =
    "SELF=$0\n"
    "case $SELF in */*) ;; *) SELF=./$SELF ;; esac\n"
    "HOPS=0\n"
    "while [ -h \"$SELF\" ]; do\n"
    "    HOPS=$((HOPS + 1))\n"
    "    [ \"$HOPS\" -le 40 ] || { echo \"$0: too many levels of links\" >&2; exit 1; }\n"
    "    # The trailing \".\" keeps a name that ends in a line break whole.\n"
    "    LINK=$(readlink -- \"$SELF\" && echo .) || exit 1\n"
    "    LINK=${LINK%?.}\n"
    "    case $LINK in\n"
    "        /*) SELF=$LINK ;;\n"
    "        *) SELF=${SELF%/*}/$LINK ;;\n"
    "    esac\n"
    "done\n"
    "INSTALL_DIR=$(CDPATH= cd -P -- \"${SELF%/*}/\" && pwd -P && echo .) || exit 1\n"
    "INSTALL_DIR=${INSTALL_DIR%?.}\n"
    "SELF=${SELF##*/}\n";

// Members that every receipt holds (ReceiptText writes them) and that a
// user's own file of the receipt's name would hardly hold together.
constexpr const char* kReceiptMarks[] = {"manifest_url", "installed_at"};

// What an uninstall script says, after its folder's path, when the folder
// holds no receipt of the installer.
std::string NotInstalled(const std::string& display) {
  return " is not a " + display + " installation: it holds no " + platform::kReceiptName +
         " of the installer. Nothing was removed.";
}

// Where a batch script lies. Delayed expansion, which a user may have
// turned on for every cmd.exe, would take a "!" of the path for a
// variable's bound.
constexpr char kBatchFindSelf[] =
    "setlocal EnableExtensions DisableDelayedExpansion\n"
    "set \"INSTALL_DIR=%~dp0\"\n"
    "set \"INSTALL_DIR=%INSTALL_DIR:~0,-1%\"\n";

using Values = std::initializer_list<std::pair<std::string_view, std::string>>;

// `script` with each "@name@" of `values` replaced by its value, in one
// pass: a value (the API key) is never searched for names in turn.
std::string Fill(std::string_view script, Values values) {
  std::string out;
  for (size_t i = 0; i < script.size();) {
    const Values::value_type* hit = nullptr;
    if (script[i] == '@') {
      const std::string_view rest = script.substr(i + 1);
      for (const auto& value : values) {
        if (rest.starts_with(value.first) && rest.substr(value.first.size()).starts_with('@')) {
          hit = &value;
          break;
        }
      }
    }
    if (hit) {
      out += hit->second;
      i += hit->first.size() + 2;
    } else {
      out += script[i++];
    }
  }
  return out;
}

}  // namespace

EditionNames NamesOf(platform::Edition edition) {
  const bool server = edition == platform::Edition::kServer;
  return {platform::FolderName(edition), server ? "kelspire.server" : "kelspire.client"};
}

bool CarriesKey(platform::Edition edition, const std::string& api_key) {
  return edition == platform::Edition::kServer && !api_key.empty();
}

Result<std::string> BatchScript(platform::Edition edition, const std::string& api_key) {
  std::string key_line;
  if (CarriesKey(edition, api_key)) {
    if (!BatchSafeKey(api_key)) {
      return Error(
          "the API key cannot be written into launch.bat: it holds a double quote, a line "
          "break or another control character, or a non-ASCII character");
    }
    key_line = "set \"KELSPIRE_SERVER_API_KEY=" + DoublePercent(api_key) + "\"\r\n";
  }
  const platform::LaunchPaths p = platform::LaunchPathsFor(path::Flavor::kWindows);
  return Fill(
      "@echo off\n"
      "@find_self@"
      "\n"
      "if \"%~1\"==\"--restart\" (\n"
      "    rem Give the parent python.exe a moment to fully exit before we touch\n"
      "    rem files it was using (Windows can't rename a dir with open handles).\n"
      "    timeout /t 2 /nobreak >nul 2>&1\n"
      ")\n"
      "\n"
      "if exist \"%INSTALL_DIR%\\@journal@\" (\n"
      "    echo An update of @display@ did not finish: run the installer again 1>&2\n"
      "    exit /b 1\n"
      ")\n"
      "\n"
      "if exist \"%INSTALL_DIR%\\@app_update@\" (\n"
      "    if exist \"%INSTALL_DIR%\\@app@\" rmdir /s /q \"%INSTALL_DIR%\\@app@\"\n"
      "    move /y \"%INSTALL_DIR%\\@app_update@\" \"%INSTALL_DIR%\\@app@\" >nul\n"
      ")\n"
      "\n"
      "set \"KELSPIRE_LAUNCHER=%~f0\"\n"
      "set \"KELSPIRE_OPUS_LIB=%INSTALL_DIR%\\@opus_library@\"\n"
      "set \"PATH=%INSTALL_DIR%\\@libs@;%PATH%\"\n"
      "@key@"
      "cd /d \"%INSTALL_DIR%\\@app@\"\n"
      "\"%INSTALL_DIR%\\@interpreter@\" -m @module@\n",
      {{"find_self", kBatchFindSelf},
       {"journal", platform::kSwitchJournal},
       {"display", NamesOf(edition).display},
       {"app_update", p.app_update},
       {"app", p.app},
       {"opus_library", p.opus_library},
       {"libs", p.libs},
       {"interpreter", p.interpreter},
       {"key", key_line},
       {"module", NamesOf(edition).module}});
}

Result<std::string> ShellScript(platform::Edition edition, const std::string& api_key) {
  std::string key_lines;
  if (CarriesKey(edition, api_key)) {
    if (api_key.find('\0') != std::string::npos) {
      return Error("the API key cannot be written into launch.sh: it holds a NUL character");
    }
    key_lines =
        "KELSPIRE_SERVER_API_KEY=" + ShellQuote(api_key) + "\nexport KELSPIRE_SERVER_API_KEY\n";
  }
  const platform::LaunchPaths p = platform::LaunchPathsFor(path::Flavor::kPosix);
  return Fill(
      "#!/bin/sh\n"
      "# Starts @display@. The install directory is the folder this script lies in.\n"
      "@find_self@"
      "\n"
      "if [ \"${1-}\" = --restart ]; then\n"
      "    # Give the parent python a moment to exit before its files move.\n"
      "    sleep 2 >/dev/null 2>&1\n"
      "fi\n"
      "\n"
      "# An installer run that was cut short left a mix of two versions.\n"
      "if [ -e \"$INSTALL_DIR/@journal@\" ]; then\n"
      "    echo 'An update of @display@ did not finish: run the installer again' >&2\n"
      "    exit 1\n"
      "fi\n"
      "\n"
      "if [ -e \"$INSTALL_DIR/@app_update@\" ]; then\n"
      "    rm -rf -- \"$INSTALL_DIR/@app@\"\n"
      "    # Were @app@ still there, mv would put @app_update@ inside it.\n"
      "    [ -e \"$INSTALL_DIR/@app@\" ] || mv -f -- \"$INSTALL_DIR/@app_update@\" "
      "\"$INSTALL_DIR/@app@\"\n"
      "fi\n"
      "\n"
      "KELSPIRE_LAUNCHER=\"$INSTALL_DIR/$SELF\"\n"
      "KELSPIRE_OPUS_LIB=\"$INSTALL_DIR/@opus_library@\"\n"
      "# An empty element would put the current directory on the path.\n"
      "LD_LIBRARY_PATH=\"$INSTALL_DIR/@libs@${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}\"\n"
      "PATH=\"$INSTALL_DIR/@libs@${PATH:+:$PATH}\"\n"
      "export INSTALL_DIR KELSPIRE_LAUNCHER KELSPIRE_OPUS_LIB LD_LIBRARY_PATH PATH\n"
      "@key@"
      "cd -- \"$INSTALL_DIR/@app@\" || exit 1\n"
      "exec \"$INSTALL_DIR/@interpreter@\" -m @module@\n",
      {{"display", NamesOf(edition).display},
       {"find_self", kShellFindSelf},
       {"journal", platform::kSwitchJournal},
       {"app_update", p.app_update},
       {"app", p.app},
       {"opus_library", p.opus_library},
       {"libs", p.libs},
       {"interpreter", p.interpreter},
       {"key", key_lines},
       {"module", ShellQuote(NamesOf(edition).module)}});
}

std::string UninstallShell(platform::Edition edition, const std::vector<std::string>& shortcuts,
                           const std::vector<std::string>& owned) {
  // Appended piece by piece: GCC 12 warns (-Wrestrict) on a text built
  // as " " + word in an optimised build.
  std::string links, entries;
  for (const std::string& shortcut : shortcuts) links.append(" ").append(ShellQuote(shortcut));
  for (const std::string& name : owned) entries.append(" ").append(ShellQuote(name));
  std::string marks;
  for (const char* member : kReceiptMarks) {
    marks.append(" || ! grep -q ")
        .append(ShellQuote(std::string("\"") + member + "\""))
        .append(" ")
        .append(ShellQuote(platform::kReceiptName));
  }
  const std::string display = NamesOf(edition).display;
  return Fill(
      "#!/bin/sh\n"
      "# Removes @display@: its shortcuts, and what the installer put into the folder\n"
      "# this script lies in. Files of your own in that folder stay.\n"
      "@find_self@"
      "cd -- \"$INSTALL_DIR\" || exit 1\n"
      "\n"
      "# Only the installer's receipt makes this folder an installation: elsewhere\n"
      "# the names below would be files of someone else's.\n"
      "if [ -h @receipt@ ] || [ ! -f @receipt@ ]@receipt_marks@; then\n"
      "    printf '%s\\n' \"$INSTALL_DIR\"@said_foreign@ >&2\n"
      "    exit 1\n"
      "fi\n"
      "\n"
      "rm -f --@links@\n"
      "rm -rf --@entries@\n"
      "cd / || exit 1\n"
      "if rmdir -- \"$INSTALL_DIR\" 2>/dev/null; then\n"
      "    echo @said_removed@\n"
      "else\n"
      "    echo @said_kept@\"$INSTALL_DIR:\"\n"
      "    ls -A -- \"$INSTALL_DIR\"\n"
      "fi\n",
      {{"display", display},
       {"find_self", kShellFindSelf},
       {"receipt", ShellQuote(platform::kReceiptName)},
       {"receipt_marks", marks},
       {"said_foreign", ShellQuote(NotInstalled(display))},
       {"links", links},
       {"entries", entries},
       {"said_removed", ShellQuote(display + " was removed.")},
       {"said_kept", ShellQuote(display + " was removed. These files of yours stay in ")}});
}

std::string UninstallBatch(platform::Edition edition, const std::vector<std::string>& shortcuts,
                           const std::vector<std::string>& owned) {
  const std::string display = NamesOf(edition).display;
  const std::string self = platform::kUninstallScript.windows;
  // Every path stands inside double quotes, which no Windows name can
  // hold, so & ^ ( ) ' and blanks in it are plain characters; only a
  // percent sign would still be expanded.
  auto in_dir = [](std::string_view name) {
    return "\"%INSTALL_DIR%\\" + DoublePercent(name) + "\"";
  };
  const std::string aside = in_dir(platform::kUninstallCheck);
  std::string check;
  for (const platform::Payload& payload : platform::kPayloads) {
    const std::string folder = in_dir(payload.folder);
    // Judged by where the folder is afterwards, not by the exit status,
    // which Wine's move does not set.
    check += "if exist " + folder + " move " + folder + " " + aside + " >nul 2>&1\n" +
             "if exist " + folder + " goto running\n" + "if exist " + aside + " move " + aside +
             " " + folder + " >nul\n";
  }
  std::string links;
  for (const std::string& shortcut : shortcuts) {
    links += "del /f /q \"" + DoublePercent(shortcut) + "\" >nul 2>&1\n";
  }
  std::string entries;
  for (const std::string& name : owned) {
    if (name == self) continue;  // last, once nothing else is left to do
    const std::string entry = in_dir(name);
    const std::string inside = in_dir(name + "\\*");
    entries += "if exist " + inside + " (rmdir /s /q " + entry + ") else (del /f /q /a " + entry +
               " >nul 2>&1)\n";
  }
  const std::string receipt = in_dir(platform::kReceiptName);
  std::string marks;
  for (const char* member : kReceiptMarks) {
    // find.exe by its full path: a find of another kind (Git's, MSYS's)
    // often comes first on PATH. Tripled quotes are a literal one to it.
    marks += std::string("\"%SystemRoot%\\System32\\find.exe\" \"\"\"") + member +
             "\"\"\" < " + receipt + " >nul 2>&1\n" + "if errorlevel 1 goto foreign\n";
  }
  return Fill(
      "@echo off\n"
      "rem Removes @display@: its shortcuts, and what the installer put into the folder\n"
      "rem this script lies in. Files of your own in that folder stay.\n"
      "@find_self@"
      "cd /d \"%TEMP%\"\n"
      "\n"
      "rem Only the installer's receipt makes this folder an installation: elsewhere\n"
      "rem the names below would be files of someone else's. A link (l among the\n"
      "rem attributes) could lead to anyone's file.\n"
      "if not exist @receipt@ goto foreign\n"
      "if exist @receipt_inside@ goto foreign\n"
      "set \"RECEIPT_ATTRIBUTES=-\"\n"
      "for %%r in (@receipt@) do set \"RECEIPT_ATTRIBUTES=-%%~ar\"\n"
      "if not \"%RECEIPT_ATTRIBUTES:l=%\"==\"%RECEIPT_ATTRIBUTES%\" goto foreign\n"
      "@marks@"
      "\n"
      "rem A running @display@ holds its folders: then nothing is removed.\n"
      "@check@"
      "\n"
      "@links@"
      "@entries@"
      "\n"
      "set \"KEPT=\"\n"
      "for /f \"delims=\" %%f in ('dir /b /a \"%INSTALL_DIR%\" 2^>nul') do "
      "if /i not \"%%f\"==\"@self@\" set \"KEPT=1\"\n"
      "if defined KEPT goto kept\n"
      "echo @display@ was removed.\n"
      "goto finish\n"
      ":kept\n"
      "echo @display@ was removed. These files of yours stay in its folder:\n"
      "for /f \"delims=\" %%f in ('dir /b /a \"%INSTALL_DIR%\" 2^>nul') do "
      "if /i not \"%%f\"==\"@self@\" echo   %%f\n"
      ":finish\n"
      "rem A script can delete itself and its folder only as its last command. The\n"
      "rem last line serves a cmd.exe that cannot end a script inside a line (Wine),\n"
      "rem from a second cmd.exe whose start.exe may drop quotes around words without\n"
      "rem blanks: the paths reach it in variables that hold their own quotes, and\n"
      "rem are expanded only once its line is split into commands.\n"
      "set SELF_QUOTED=\"%~f0\"\n"
      "set DIR_QUOTED=\"%INSTALL_DIR%\"\n"
      "(goto) 2>nul & del \"%~f0\" & rmdir \"%INSTALL_DIR%\" 2>nul\n"
      "start \"\" /b cmd /v:on /c del !SELF_QUOTED! ^& rmdir !DIR_QUOTED! 2^>nul & exit /b 0\n"
      ":running\n"
      "echo @display@ is running: close it and run the uninstaller again 1>&2\n"
      "exit /b 1\n"
      ":foreign\n"
      "for %%d in (\"%INSTALL_DIR%\") do 1>&2 echo %%~d@said_foreign@\n"
      "exit /b 1\n",
      {{"display", display},
       {"find_self", kBatchFindSelf},
       {"receipt", receipt},
       {"receipt_inside", in_dir(std::string(platform::kReceiptName) + "\\*")},
       {"marks", marks},
       {"check", check},
       {"links", links},
       {"entries", entries},
       {"self", self},
       {"said_foreign", NotInstalled(display)}});
}

std::string ShortcutCommand(const std::string& shortcut, const std::string& target,
                            const std::string& working_dir, const std::string& icon) {
  return text::Printf(
      "$ws=New-Object -ComObject WScript.Shell;\n"
      "$s=$ws.CreateShortcut('%s');\n"
      "$s.TargetPath='%s';\n"
      "$s.WorkingDirectory='%s';\n"
      "$s.IconLocation='%s';\n"
      "$s.Save()",
      DoubleSingleQuotes(shortcut).c_str(), DoubleSingleQuotes(target).c_str(),
      DoubleSingleQuotes(working_dir).c_str(), DoubleSingleQuotes(icon).c_str());
}

Result<std::string> DesktopEntry(const std::string& name, const std::string& script,
                                 const std::string& working_dir, const std::string& icon) {
  for (const std::string* s : {&name, &script, &working_dir, &icon}) {
    if (!ValidUtf8(*s) || s->find('\0') != std::string::npos) {
      return Error("a desktop entry cannot hold the path " + text::Quote(*s) +
                   ": it is not valid UTF-8");
    }
  }
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=" +
         DesktopString(name) +
         "\n"
         "Exec=" +
         DesktopString(ExecArg(script)) +
         "\n"
         "Path=" +
         DesktopString(working_dir) +
         "\n"
         "Icon=" +
         DesktopString(icon) +
         "\n"
         "Terminal=false\n";
}

}  // namespace velk::launcher
