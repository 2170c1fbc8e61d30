/*
 * Checks the text of the generated launch scripts, shortcuts and uninstall scripts, either byte
 * for byte or by looking for the lines that matter. Nothing generated is run, so the batch and
 * PowerShell output can be checked on any host. Most cases concern quoting: a key or path must
 * come out as one literal in the target language, or be refused where it cannot. Bat builds the
 * whole expected launch.bat, while kShellHead holds the part of the server's shell script that
 * comes before the key.
 */
#include <gtest/gtest.h>

#include <string>

#include "launcher/internal.h"
#include "platform/platform.h"

namespace velk::launcher {
namespace {

using platform::Edition;

// launch.bat with the optional key line (which carries its own CR LF) and
// the module filled in.
std::string Bat(const std::string& key_line, const std::string& module) {
  // Derived from the module so that each case names its edition once; it appears in the message
  // about an unfinished update.
  const std::string display = module == "kelspire.server" ? "Velk Server" : "Velk";
  return "@echo off\n"
         "setlocal EnableExtensions DisableDelayedExpansion\n"
         "set \"INSTALL_DIR=%~dp0\"\n"
         "set \"INSTALL_DIR=%INSTALL_DIR:~0,-1%\"\n"
         "\n"
         "if \"%~1\"==\"--restart\" (\n"
         "    rem Give the parent python.exe a moment to fully exit before we touch\n"
         "    rem files it was using (Windows can't rename a dir with open handles).\n"
         "    timeout /t 2 /nobreak >nul 2>&1\n"
         ")\n"
         "\n"
         "if exist \"%INSTALL_DIR%\\.switch\" (\n"
         "    echo An update of " + display + " did not finish: run the installer again 1>&2\n"
         "    exit /b 1\n"
         ")\n"
         "\n"
         "if exist \"%INSTALL_DIR%\\app.new\" (\n"
         "    if exist \"%INSTALL_DIR%\\app\" rmdir /s /q \"%INSTALL_DIR%\\app\"\n"
         "    move /y \"%INSTALL_DIR%\\app.new\" \"%INSTALL_DIR%\\app\" >nul\n"
         ")\n"
         "\n"
         "set \"KELSPIRE_LAUNCHER=%~f0\"\n"
         "set \"KELSPIRE_OPUS_LIB=%INSTALL_DIR%\\libs\\opus.dll\"\n"
         "set \"PATH=%INSTALL_DIR%\\libs;%PATH%\"\n" +
         key_line +
         "cd /d \"%INSTALL_DIR%\\app\"\n"
         "\"%INSTALL_DIR%\\python\\python.exe\" -m " + module + "\n";
}

// In the third case each percent sign is doubled, because cmd.exe reads %% in a script as one:
// %PATH% is written %%PATH%% and reaches the server as typed. The characters & ^ ) need no change
// inside the quotes of the set command, and ! is plain text because the script disables delayed
// expansion.
TEST(BatchScript, ExactBytesPerEditionAndKey) {
  struct Case {
    Edition edition;
    const char* key;
    std::string want;
  } cases[] = {
      {Edition::kClient, "", Bat("", "kelspire.client")},
      {Edition::kServer, "", Bat("", "kelspire.server")},
      {Edition::kServer, "k%ey&x%PATH%^!)'",
       Bat("set \"KELSPIRE_SERVER_API_KEY=k%%ey&x%%PATH%%^!)'\"\r\n", "kelspire.server")},
      // A key that looks like the script's own placeholders stays as it is.
      {Edition::kServer, "@app@@key@",
       Bat("set \"KELSPIRE_SERVER_API_KEY=@app@@key@\"\r\n", "kelspire.server")},
      // Only the server edition hands on a key.
      {Edition::kClient, "secret", Bat("", "kelspire.client")},
  };
  for (const Case& c : cases) {
    auto got = BatchScript(c.edition, c.key);
    ASSERT_TRUE(got.ok()) << platform::EditionName(c.edition) << " " << c.key;
    EXPECT_EQ(got.value(), c.want) << platform::EditionName(c.edition) << " " << c.key;
  }
}

// The key is written inside set "NAME=key". A double quote would close that quoting, so ab"&calc
// would run calc as a command of its own, and a line break would start a new command line. Tabs,
// DEL and bytes beyond ASCII are refused as well.
TEST(BatchScript, RefusesAKeyThatWouldEscapeItsLine) {
  for (const char* key : {"ab\"&calc", "ab\r\ncalc", "ab\ncalc", "tab\there", "del\x7f", "Zo\xc3\xab"}) {
    auto got = BatchScript(Edition::kServer, key);
    ASSERT_FALSE(got.ok()) << key;
    EXPECT_EQ(got.error().text().find(key), std::string::npos) << "the key is a secret";
  }
  // A client build writes no key, so none is refused.
  EXPECT_TRUE(BatchScript(Edition::kClient, "ab\"&calc").ok());
}

TEST(BatchScript, NulInsideTheKeyIsRefused) {
  // The length 9 counts a, b, the NUL, the quote, & and calc. Without it the string would end at
  // the NUL, leaving only the harmless key ab and testing nothing.
  auto got = BatchScript(Edition::kServer, std::string("ab\0\"&calc", 9));
  EXPECT_FALSE(got.ok());
}

TEST(EditionNames, DisplayNameAndModuleOfEach) {
  EXPECT_EQ(NamesOf(Edition::kServer).display, "Velk Server");
  EXPECT_EQ(NamesOf(Edition::kServer).module, "kelspire.server");
  EXPECT_EQ(NamesOf(Edition::kClient).display, "Velk");
  EXPECT_EQ(NamesOf(Edition::kClient).module, "kelspire.client");
}

TEST(ShortcutCommand, SixLinesWithEveryKindOfSingleQuoteDoubled) {
  // ' and U+2018..U+201B all end a PowerShell single-quoted string.
  std::string odd = "C:\\O'Brien \xe2\x80\x98" "a\xe2\x80\x99" "b\xe2\x80\x9a" "c\xe2\x80\x9b" "d";
  // Each mark is doubled with itself, which PowerShell reads as one literal mark. The C++ literals
  // are split after the escapes because a hex escape takes in every hex digit that follows, so
  // \x99 and b would run together.
  std::string doubled =
      "C:\\O''Brien \xe2\x80\x98\xe2\x80\x98" "a\xe2\x80\x99\xe2\x80\x99" "b"
      "\xe2\x80\x9a\xe2\x80\x9a" "c\xe2\x80\x9b\xe2\x80\x9b" "d";
  // The $ and % in the icon path stay single, since a single-quoted PowerShell string expands
  // neither.
  EXPECT_EQ(ShortcutCommand(odd + "\\Velk.lnk", odd + "\\launch.bat", odd, "C:\\$x & %y%"),
            "$ws=New-Object -ComObject WScript.Shell;\n"
            "$s=$ws.CreateShortcut('" + doubled + "\\Velk.lnk');\n"
            "$s.TargetPath='" + doubled + "\\launch.bat';\n"
            "$s.WorkingDirectory='" + doubled + "';\n"
            "$s.IconLocation='C:\\$x & %y%';\n"
            "$s.Save()");
  // Double quotes and other look-alikes are no quotes to PowerShell here.
  EXPECT_EQ(ShortcutCommand("a", "\"\xe2\x80\x9c", "`", "\xe2\x80\x9f"),
            "$ws=New-Object -ComObject WScript.Shell;\n$s=$ws.CreateShortcut('a');\n"
            "$s.TargetPath='\"\xe2\x80\x9c';\n$s.WorkingDirectory='`';\n"
            "$s.IconLocation='\xe2\x80\x9f';\n$s.Save()");
}

// SELF is followed through links until it names the real script: /home/u/bin/velk linking to
// ../Velk/launch.sh becomes /home/u/bin/../Velk/launch.sh, and cd -P with pwd -P turns its folder
// into /home/u/Velk. A bare name first gets ./ so that there is a slash to cut at, and the limit
// of 40 hops ends a circle of links. CDPATH is emptied because cd could otherwise pick another
// folder and print it. The .switch check comes before app.new is moved, so an unfinished update is
// left untouched.
const char kShellHead[] =
    "#!/bin/sh\n"
    "# Starts Velk Server. The install directory is the folder this script lies in.\n"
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
    "SELF=${SELF##*/}\n"
    "\n"
    "if [ \"${1-}\" = --restart ]; then\n"
    "    # Give the parent python a moment to exit before its files move.\n"
    "    sleep 2 >/dev/null 2>&1\n"
    "fi\n"
    "\n"
    "# An installer run that was cut short left a mix of two versions.\n"
    "if [ -e \"$INSTALL_DIR/.switch\" ]; then\n"
    "    echo 'An update of Velk Server did not finish: run the installer again' >&2\n"
    "    exit 1\n"
    "fi\n"
    "\n"
    "if [ -e \"$INSTALL_DIR/app.new\" ]; then\n"
    "    rm -rf -- \"$INSTALL_DIR/app\"\n"
    "    # Were app still there, mv would put app.new inside it.\n"
    "    [ -e \"$INSTALL_DIR/app\" ] || mv -f -- \"$INSTALL_DIR/app.new\" \"$INSTALL_DIR/app\"\n"
    "fi\n"
    "\n"
    "KELSPIRE_LAUNCHER=\"$INSTALL_DIR/$SELF\"\n"
    "KELSPIRE_OPUS_LIB=\"$INSTALL_DIR/libs/libopus.so.0\"\n"
    "# An empty element would put the current directory on the path.\n"
    "LD_LIBRARY_PATH=\"$INSTALL_DIR/libs${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}\"\n"
    "PATH=\"$INSTALL_DIR/libs${PATH:+:$PATH}\"\n"
    "export INSTALL_DIR KELSPIRE_LAUNCHER KELSPIRE_OPUS_LIB LD_LIBRARY_PATH PATH\n";

// Single quotes keep $(x), backticks, double quotes and the line break literal. Only the
// apostrophe needs work: it's becomes 'it'\''s', which closes the string, adds an escaped quote
// and opens it again. The final exec replaces the shell, so signals and the exit status are
// Python's own.
TEST(ShellScript, ServerWithKeyExactText) {
  auto got = ShellScript(Edition::kServer, "it's $(x) `y` \"z\"\nw");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.value(), std::string(kShellHead) +
                             "KELSPIRE_SERVER_API_KEY='it'\\''s $(x) `y` \"z\"\nw'\n"
                             "export KELSPIRE_SERVER_API_KEY\n"
                             "cd -- \"$INSTALL_DIR/app\" || exit 1\n"
                             "exec \"$INSTALL_DIR/python/bin/python3\" -m 'kelspire.server'\n");
}

// The variable must not appear at all, not even with an empty value, and a key given to the client
// edition is dropped without an error.
TEST(ShellScript, NoKeyLinesWithoutAServerKey) {
  for (auto [edition, key, module] : {std::tuple{Edition::kClient, "", "kelspire.client"},
                                      std::tuple{Edition::kClient, "secret", "kelspire.client"},
                                      std::tuple{Edition::kServer, "", "kelspire.server"}}) {
    auto got = ShellScript(edition, key);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got.value().find("KELSPIRE_SERVER_API_KEY"), std::string::npos) << module << key;
    EXPECT_NE(got.value().find(std::string("-m '") + module + "'\n"), std::string::npos);
  }
  // An environment value ends at its first NUL, so the server could never receive this key whole.
  EXPECT_FALSE(ShellScript(Edition::kServer, std::string("a\0b", 3)).ok());
}

// If text already filled in were searched for placeholders again, this key would be replaced by
// parts of the script.
TEST(ShellScript, KeyLikeAPlaceholderStaysAsItIs) {
  auto got = ShellScript(Edition::kServer, "@app@ @module@");
  ASSERT_TRUE(got.ok());
  EXPECT_NE(got.value().find("\nKELSPIRE_SERVER_API_KEY='@app@ @module@'\n"), std::string::npos)
      << got.value();
}

TEST(DesktopEntry, EscapesValuesAndExecArguments) {
  std::string dir = "/home/zo\xc3\xab/A & B %x% $HOME `c` \"q\" back\\slash";
  auto got = DesktopEntry("Velk Server", dir + "/launch.sh", dir, dir + "/app/icon.png");
  ASSERT_TRUE(got.ok());
  // Path and Icon get the string escape alone, so one backslash becomes two here but four in Exec.
  // Their percent signs stay single because field codes such as %f exist only in Exec.
  std::string value = "/home/zo\xc3\xab/A & B %x% $HOME `c` \"q\" back\\\\slash";
  EXPECT_EQ(got.value(),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Velk Server\n"
            // Exec quoting puts a backslash before " ` $ \ and doubles %;
            // the string escape then doubles every backslash once more.
            "Exec=\"/home/zo\xc3\xab/A & B %%x%% \\\\$HOME \\\\`c\\\\` \\\\\"q\\\\\" "
            "back\\\\\\\\slash/launch.sh\"\n"
            "Path=" + value + "\n"
            "Icon=" + value + "/app/icon.png\n"
            "Terminal=false\n");
}

// A raw line break would end the value, and what follows would be read as a line of its own. The
// leading blank is written \s because readers ignore spaces after the equals sign.
TEST(DesktopEntry, LineBreaksAndLeadingBlanksAreEscaped) {
  auto got = DesktopEntry(" x", "/a\nb", "/a\tb\rc", "/i");
  ASSERT_TRUE(got.ok());
  EXPECT_NE(got.value().find("Name=\\sx\n"), std::string::npos);
  EXPECT_NE(got.value().find("Exec=\"/a\\nb\"\n"), std::string::npos);
  EXPECT_NE(got.value().find("Path=/a\\tb\\rc\n"), std::string::npos);
}

// The byte 0xff occurs nowhere in valid UTF-8, the encoding desktop entries use.
TEST(DesktopEntry, RefusesPathsThatAreNotUtf8) {
  EXPECT_FALSE(DesktopEntry("Velk", "/x/\xff/launch.sh", "/x/\xff", "/x/i.png").ok());
}

}  // namespace
}  // namespace velk::launcher

namespace velk::launcher {
namespace {

// The uninstall scripts hold paths from the user's profile: each stays one
// literal word, whatever it holds.
TEST(UninstallScripts, PathsAndNamesStayLiteral) {
  const std::vector<std::string> owned = {"app", "uninstall.bat", "uninstall.sh"};
  const std::string sh =
      UninstallShell(Edition::kClient, {"/home/o'b/Desk $(x)/Velk.desktop"}, owned);
  EXPECT_NE(sh.find("\nrm -f -- '/home/o'\\''b/Desk $(x)/Velk.desktop'\n"), std::string::npos)
      << sh;
  // These names carry no folder, so what is removed depends on the script's current directory at
  // this point.
  EXPECT_NE(sh.find("\nrm -rf -- 'app' 'uninstall.bat' 'uninstall.sh'\n"), std::string::npos);

  const std::string bat =
      UninstallBatch(Edition::kServer, {"C:\\Users\\a&b %x%\\Velk Server.lnk"}, owned);
  // cmd.exe turns each %% back into one percent sign, so del gets the path as given, and the
  // quotes keep & from splitting the command.
  EXPECT_NE(bat.find("\ndel /f /q \"C:\\Users\\a&b %%x%%\\Velk Server.lnk\" >nul 2>&1\n"),
            std::string::npos)
      << bat;
  EXPECT_NE(bat.find("(rmdir /s /q \"%INSTALL_DIR%\\app\")"), std::string::npos);
  // The script removes itself only at its very end.
  EXPECT_EQ(bat.find("\"%INSTALL_DIR%\\uninstall.bat"), std::string::npos);
  EXPECT_NE(bat.find("echo Velk Server is running: close it and run the uninstaller again"),
            std::string::npos);
}

}  // namespace
}  // namespace velk::launcher

namespace velk::launcher {
namespace {

// Whether every occurrence of `word` in `script` stands inside double
// quotes, counted from the start of its line: outside them cmd.exe would
// split a path holding & or ( at that character.
testing::AssertionResult AlwaysQuoted(const std::string& script, const std::string& word) {
  // A word that does not occur at all counts as success, so a caller may pass words that only some
  // scripts contain.
  for (size_t at = script.find(word); at != std::string::npos; at = script.find(word, at + 1)) {
    const size_t line_start = script.rfind('\n', at) + 1;  // npos + 1 is 0
    bool quoted = false;
    // Each double quote flips the state. In cd /d "%INSTALL_DIR%\app" one quote precedes the word,
    // so it is quoted; after two it would be outside again.
    for (size_t i = line_start; i < at; ++i) quoted ^= script[i] == '"';
    if (!quoted) {
      // On a last line without a line break this is npos, and substr then takes everything up to
      // the end.
      const size_t end = script.find('\n', at);
      return testing::AssertionFailure()
             << word << " unquoted in: " << script.substr(line_start, end - line_start);
    }
  }
  return testing::AssertionSuccess();
}

TEST(BatchScripts, EveryPathStandsInsideQuotes) {
  const std::string uninstall = UninstallBatch(
      Edition::kClient, {"C:\\Users\\Velk & Co\\Velk.lnk"}, {"app", "installed.json", ".switch"});
  auto launch = BatchScript(Edition::kServer, "key");
  ASSERT_TRUE(launch.ok());
  for (const std::string& script : {uninstall, launch.value()}) {
    // The form without a closing percent sign catches %INSTALL_DIR:~0,-1%, which the first word
    // does not match.
    for (const char* word : {"%INSTALL_DIR%", "%INSTALL_DIR:", "%~f0", "%~dp0", "Velk & Co"}) {
      EXPECT_TRUE(AlwaysQuoted(script, word));
    }
  }
}

TEST(UninstallScripts, CheckTheReceiptBeforeRemovingAnything) {
  const std::vector<std::string> owned = {"app", "installed.json"};
  const std::string sh = UninstallShell(Edition::kClient, {"/d/Velk.desktop"}, owned);
  // The link test stands apart because -f follows links and would accept one that points to a
  // regular file.
  const size_t sh_check = sh.find("[ -h 'installed.json' ] || [ ! -f 'installed.json' ]");
  ASSERT_NE(sh_check, std::string::npos) << sh;
  // Position in the text stands for order of execution here: the first removal must come after the
  // check.
  EXPECT_LT(sh_check, sh.find("rm -"));
  const std::string bat = UninstallBatch(Edition::kClient, {"C:\\d\\Velk.lnk"}, owned);
  const size_t bat_check = bat.find("if not exist \"%INSTALL_DIR%\\installed.json\" goto foreign");
  ASSERT_NE(bat_check, std::string::npos) << bat;
  EXPECT_LT(bat_check, bat.find("del "));
  EXPECT_LT(bat_check, bat.find("rmdir "));
  // A file named installed.json is not enough. Both scripts also search for these two member
  // names, quotes included.
  for (const char* member : {"manifest_url", "installed_at"}) {
    EXPECT_NE(sh.find(std::string("grep -q '\"") + member + "\"'"), std::string::npos);
    EXPECT_NE(bat.find(std::string("\"\"\"") + member + "\"\"\""), std::string::npos);
  }
}

}  // namespace
}  // namespace velk::launcher
