; The Windows installer of Velmora, built by scripts/windows.sh with NSIS's
; makensis from the package folder (the same files as the zip):
;
;   makensis -DVERSION=1.2.3 -DSTAGE=<package folder> -DOUTFILE=<installer.exe>
;            -DFILES=<files.nsh> [-DSIGN=<command that signs %1>] velmora.nsi
;
; FILES is written by the script from the package folder: one "File" line
; per file for the install and one "Delete" line per file for the removal.
;
; For the current user (the default): %LOCALAPPDATA%\Programs\Velmora, no
; administrator rights, so the program's own update can replace its files.
; For all users: %ProgramFiles%\Velmora, the installer asks for elevation
; once. An upgrade takes the folder and the choice of the copy it finds.
;
; Command line (silent: /S; the folder: /D=PATH, last and unquoted):
;   /ALLUSERS  /CURRENTUSER   for whom (default: as installed, else current user)
;   /DESKTOP                  also a desktop shortcut
;   /FIREWALL  /NOFIREWALL    add the inbound firewall rules or not (default:
;                             yes for all users; for the current user only
;                             when asked, as it needs an elevation prompt)
; Uninstaller: /S, and /PURGE to remove the user's settings, history and keys.
;
; Exit codes: 0 done, 1 cancelled or failed, 2 aborted by a script check,
; 740 all users asked for by a caller without administrator rights (silent).

Unicode true
Target amd64-unicode
ManifestDPIAware true
ManifestSupportedOS all
RequestExecutionLevel user
SetCompressor /SOLID lzma
SetCompressorDictSize 32

!ifndef VERSION | STAGE | OUTFILE | FILES | ICON
  !error "VERSION, STAGE, OUTFILE and FILES are given by scripts/windows.sh"
!endif

!define PRODUCT "Velmora"
!define PUBLISHER "The Velmora developers"
!define UNINST_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Velmora"
; The names the program's firewall dialog looks for (firewall/firewall.cpp).
!define FW_RULE "Velmora"
!define FW_RULE_CLI "Velmora command line"

!ifdef SIGN
  !uninstfinalize '${SIGN}'
  !finalize '${SIGN}'
!endif

Name "${PRODUCT}"
OutFile "${OUTFILE}"
BrandingText "${PRODUCT} ${VERSION}"
InstallDir "$LOCALAPPDATA\Programs\Velmora"
ShowInstDetails show
ShowUninstDetails show

VIProductVersion "${VERSION}.0"
VIFileVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "${PRODUCT}"
VIAddVersionKey "CompanyName" "${PUBLISHER}"
VIAddVersionKey "FileDescription" "${PRODUCT} ${VERSION} Setup"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "LegalCopyright" "${PUBLISHER}"

!include MUI2.nsh
!include LogicLib.nsh
!include FileFunc.nsh
!include nsDialogs.nsh

Var AllUsers       ; 1: per machine
Var ModeGiven      ; 1: /ALLUSERS or /CURRENTUSER on the command line
Var OldDir         ; the folder of the copy found, empty when none
Var WantFirewall       ; 1: add the rules
Var WantDesktop        ; 1: desktop shortcut
Var OwnsFolder     ; 1: the folder was empty or missing before
Var RadioUser
Var RadioAll
Var Purge
Var PurgeBox
Var UserName
Var UserData     ; the user's own %LOCALAPPDATA%, whatever the shell context

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING
!define MUI_FINISHPAGE_RUN "$INSTDIR\velmora.exe"
!define MUI_FINISHPAGE_RUN_TEXT "Start Velmora"

!insertmacro MUI_PAGE_LICENSE "${STAGE}/licenses/README.txt"
Page custom ModePage ModePageLeave
!define MUI_PAGE_CUSTOMFUNCTION_PRE DirectoryPre
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_INSTFILES
!define MUI_PAGE_CUSTOMFUNCTION_SHOW FinishShow
!insertmacro MUI_PAGE_FINISH

UninstPage custom un.PurgePage un.PurgePageLeave
!insertmacro MUI_UNPAGE_INSTFILES

!insertmacro MUI_LANGUAGE "English"

; ---- helpers -------------------------------------------------------------------

; Fails when velmora.exe or velmora-cli.exe in the folder is running: Windows
; keeps a running program's file from being written or removed.
!macro WaitUntilClosed un
Function ${un}WaitUntilClosed
  retry:
  ClearErrors
  ${If} ${FileExists} "$INSTDIR\velmora.exe"
    FileOpen $0 "$INSTDIR\velmora.exe" a
    ${IfNot} ${Errors}
      FileClose $0
    ${EndIf}
  ${EndIf}
  ${If} ${FileExists} "$INSTDIR\velmora-cli.exe"
    FileOpen $0 "$INSTDIR\velmora-cli.exe" a
    ${IfNot} ${Errors}
      FileClose $0
    ${EndIf}
  ${EndIf}
  ${If} ${Errors}
    MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION \
      "Velmora is running from $INSTDIR. Quit it (File > Quit, or the tray icon's Quit), then choose Retry." \
      /SD IDCANCEL IDRETRY retry
    SetErrorLevel 1
    Quit
  ${EndIf}
FunctionEnd
!macroend
!insertmacro WaitUntilClosed ""
!insertmacro WaitUntilClosed "un."

; The firewall rules for the programs in DIR ($0): the old rules of our names
; go first, wherever they pointed (a moved copy, an older install).
!macro FirewallCommands un
Function ${un}FirewallRemove
  nsExec::ExecToLog '"$SYSDIR\netsh.exe" advfirewall firewall delete rule name="${FW_RULE}"'
  Pop $1
  nsExec::ExecToLog '"$SYSDIR\netsh.exe" advfirewall firewall delete rule name="${FW_RULE_CLI}"'
  Pop $1
FunctionEnd
!macroend
!insertmacro FirewallCommands ""
!insertmacro FirewallCommands "un."

Function FirewallAdd
  Call FirewallRemove
  nsExec::ExecToLog '"$SYSDIR\netsh.exe" advfirewall firewall add rule name="${FW_RULE}" dir=in action=allow program="$0\velmora.exe" enable=yes profile=private,domain'
  Pop $1
  ${If} $1 != 0
    DetailPrint "The firewall rule for velmora.exe was not added (netsh: $1); Velmora's Tools > Firewall can add it later."
    SetErrorLevel 0
  ${EndIf}
  nsExec::ExecToLog '"$SYSDIR\netsh.exe" advfirewall firewall add rule name="${FW_RULE_CLI}" dir=in action=allow program="$0\velmora-cli.exe" enable=yes profile=private,domain'
  Pop $1
FunctionEnd

; True (1 in $0) when this process has administrator rights.
!macro IsAdmin un
Function ${un}IsAdmin
  UserInfo::GetAccountType
  Pop $0
  ${If} $0 == "Admin"
    StrCpy $0 1
  ${Else}
    StrCpy $0 0
  ${EndIf}
FunctionEnd
!macroend
!insertmacro IsAdmin ""
!insertmacro IsAdmin "un."

; Runs this same program elevated with the arguments in $0 and waits for it:
; the only step of a current-user install that needs the rights.
!macro RunElevated un
Function ${un}RunElevated
  ExecShellWait "runas" "$EXEPATH" "$0"
FunctionEnd
!macroend
!insertmacro RunElevated ""
!insertmacro RunElevated "un."

Function SetMode
  ${If} $AllUsers == 1
    SetShellVarContext all
  ${Else}
    SetShellVarContext current
  ${EndIf}
FunctionEnd

; ---- installer -----------------------------------------------------------------

Function .onInit
  ${GetParameters} $R0
  ReadEnvStr $UserName "USERNAME"

  ; The elevated step of a current-user install: only the firewall rules.
  ClearErrors
  ${GetOptions} $R0 "/FIREWALL-FOR=" $0
  ${IfNot} ${Errors}
    Call FirewallAdd
    SetErrorLevel 0
    Quit
  ${EndIf}

  StrCpy $ModeGiven 0
  StrCpy $AllUsers 0
  ; An installed copy: its folder and its choice are kept on upgrade.
  ReadRegStr $OldDir HKCU "${UNINST_KEY}" "InstallLocation"
  ${If} $OldDir == ""
    ReadRegStr $OldDir HKLM "${UNINST_KEY}" "InstallLocation"
    ${If} $OldDir != ""
      StrCpy $AllUsers 1
    ${EndIf}
  ${EndIf}
  ClearErrors
  ${GetOptions} $R0 "/ALLUSERS" $1
  ${IfNot} ${Errors}
    StrCpy $AllUsers 1
    StrCpy $ModeGiven 1
  ${EndIf}
  ClearErrors
  ${GetOptions} $R0 "/CURRENTUSER" $1
  ${IfNot} ${Errors}
    StrCpy $AllUsers 0
    StrCpy $ModeGiven 1
  ${EndIf}
  ${If} $ModeGiven == 1
  ${AndIf} $OldDir != ""
    ; Another choice than the installed copy's: a fresh folder for it.
    ReadRegStr $1 HKLM "${UNINST_KEY}" "InstallLocation"
    ${If} $AllUsers == 1
    ${AndIf} $1 == ""
      StrCpy $OldDir ""
    ${ElseIf} $AllUsers == 0
      ReadRegStr $1 HKCU "${UNINST_KEY}" "InstallLocation"
      ${If} $1 == ""
        StrCpy $OldDir ""
      ${EndIf}
    ${EndIf}
  ${EndIf}

  StrCpy $WantDesktop 0
  ClearErrors
  ${GetOptions} $R0 "/DESKTOP" $1
  ${IfNot} ${Errors}
    StrCpy $WantDesktop 1
  ${EndIf}
  StrCpy $WantFirewall $AllUsers
  ${IfNot} ${Silent}
    StrCpy $WantFirewall 1
  ${EndIf}
  ClearErrors
  ${GetOptions} $R0 "/FIREWALL" $1
  ${IfNot} ${Errors}
    StrCpy $WantFirewall 1
  ${EndIf}
  ClearErrors
  ${GetOptions} $R0 "/NOFIREWALL" $1
  ${IfNot} ${Errors}
    StrCpy $WantFirewall 0
  ${EndIf}

  Call SyncSections
  ${If} ${Silent}
    Call ApplyMode
  ${EndIf}
FunctionEnd

; The folder and shell context for the choice; all users without the rights:
; silent fails, otherwise this installer is started again elevated.
Function ApplyMode
  ${If} $AllUsers == 1
    Call IsAdmin
    ${If} $0 != 1
      ${If} ${Silent}
        SetErrorLevel 740
        Quit
      ${EndIf}
      StrCpy $0 "/ALLUSERS"
      ${If} $WantDesktop == 1
        StrCpy $0 "$0 /DESKTOP"
      ${EndIf}
      Call RunElevated
      Quit
    ${EndIf}
  ${EndIf}
  ; An upgrade goes to the installed copy's folder; otherwise a folder given
  ; with /D= is already in $INSTDIR and stays. Compared before the shell
  ; context changes what $LOCALAPPDATA names.
  SetShellVarContext current
  ${If} $OldDir != ""
    StrCpy $INSTDIR $OldDir
  ${ElseIf} $AllUsers == 1
  ${AndIf} $INSTDIR == "$LOCALAPPDATA\Programs\Velmora"
    StrCpy $INSTDIR "$PROGRAMFILES64\Velmora"
  ${ElseIf} $AllUsers == 0
  ${AndIf} $INSTDIR == "$PROGRAMFILES64\Velmora"
    StrCpy $INSTDIR "$LOCALAPPDATA\Programs\Velmora"
  ${EndIf}
  Call SetMode
FunctionEnd

Function ModePage
  ${If} $ModeGiven == 1
  ${OrIf} $OldDir != ""
    Call ApplyMode
    Abort
  ${EndIf}
  !insertmacro MUI_HEADER_TEXT "Choose Users" "Install Velmora for you alone or for everyone on this computer."
  nsDialogs::Create 1018
  Pop $1
  ${NSD_CreateRadioButton} 0 10u 100% 24u "Only for me ($UserName): no administrator rights needed, and Velmora updates itself"
  Pop $RadioUser
  ${NSD_CreateRadioButton} 0 40u 100% 24u "For all users of this computer: asks for administrator rights; updates need them too"
  Pop $RadioAll
  ${If} $AllUsers == 1
    ${NSD_Check} $RadioAll
  ${Else}
    ${NSD_Check} $RadioUser
  ${EndIf}
  nsDialogs::Show
FunctionEnd

Function ModePageLeave
  ${NSD_GetState} $RadioAll $1
  ${If} $1 == ${BST_CHECKED}
    StrCpy $AllUsers 1
  ${Else}
    StrCpy $AllUsers 0
  ${EndIf}
  Call ApplyMode
FunctionEnd

; An elevated installer would start the program elevated, with the
; administrator's settings: for all users the Start menu starts it instead.
Function FinishShow
  ${If} $AllUsers == 1
    SendMessage $mui.FinishPage.Run ${BM_SETCHECK} ${BST_UNCHECKED} 0
    ShowWindow $mui.FinishPage.Run ${SW_HIDE}
  ${EndIf}
FunctionEnd

Function DirectoryPre
  ; An upgrade goes where the installed copy is.
  ${If} $OldDir != ""
    Abort
  ${EndIf}
FunctionEnd

Section "Velmora" SecProgram
  SectionIn RO
  Call WaitUntilClosed
  StrCpy $OwnsFolder 0
  ${If} $OldDir != ""
    ReadRegDWORD $OwnsFolder SHCTX "${UNINST_KEY}" "OwnsFolder"
  ${ElseIfNot} ${FileExists} "$INSTDIR\*.*"
    StrCpy $OwnsFolder 1
  ${Else}
    ; An empty folder counts as ours; one with other files does not.
    FindFirst $0 $1 "$INSTDIR\*.*"
    StrCpy $OwnsFolder 1
    ${DoWhile} $1 != ""
      ${If} $1 != "."
      ${AndIf} $1 != ".."
        StrCpy $OwnsFolder 0
      ${EndIf}
      FindNext $0 $1
    ${Loop}
    FindClose $0
  ${EndIf}

  SetOutPath "$INSTDIR"
  ; Files that an update renamed aside while they were in use.
  Delete "$INSTDIR\*.old"
  Delete "$INSTDIR\platforms\*.old"
  Delete "$INSTDIR\styles\*.old"
  Delete "$INSTDIR\imageformats\*.old"
  Delete "$INSTDIR\iconengines\*.old"
  !include "${FILES}"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  CreateShortcut "$SMPROGRAMS\Velmora.lnk" "$INSTDIR\velmora.exe" "" "$INSTDIR\velmora.exe" 0 \
    SW_SHOWNORMAL "" "Serverless chat and file transfer for the local network"

  WriteRegStr SHCTX "${UNINST_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr SHCTX "${UNINST_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr SHCTX "${UNINST_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr SHCTX "${UNINST_KEY}" "DisplayIcon" "$INSTDIR\velmora.exe,0"
  WriteRegStr SHCTX "${UNINST_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr SHCTX "${UNINST_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr SHCTX "${UNINST_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD SHCTX "${UNINST_KEY}" "NoModify" 1
  WriteRegDWORD SHCTX "${UNINST_KEY}" "NoRepair" 1
  WriteRegDWORD SHCTX "${UNINST_KEY}" "OwnsFolder" $OwnsFolder
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  IntFmt $0 "0x%08X" $0
  WriteRegDWORD SHCTX "${UNINST_KEY}" "EstimatedSize" "$0"
SectionEnd

Section /o "Desktop shortcut" SecDesktop
  CreateShortcut "$DESKTOP\Velmora.lnk" "$INSTDIR\velmora.exe" "" "$INSTDIR\velmora.exe" 0
  WriteRegDWORD SHCTX "${UNINST_KEY}" "DesktopShortcut" 1
SectionEnd

Section "Windows Firewall rules (private and domain networks)" SecFirewall
  ; The uninstaller removes them only when they were added.
  WriteRegDWORD SHCTX "${UNINST_KEY}" "FirewallRules" 1
  StrCpy $0 "$INSTDIR"
  Call IsAdmin
  ${If} $0 == 1
    StrCpy $0 "$INSTDIR"
    Call FirewallAdd
  ${Else}
    DetailPrint "Adding the firewall rules (Windows asks for permission)"
    StrCpy $0 '/FIREWALL-FOR="$INSTDIR"'
    Call RunElevated
  ${EndIf}
SectionEnd

Function .onSelChange
  ${If} ${SectionIsSelected} ${SecDesktop}
    StrCpy $WantDesktop 1
  ${Else}
    StrCpy $WantDesktop 0
  ${EndIf}
FunctionEnd

Function SyncSections
  ${If} $WantDesktop == 1
    !insertmacro SelectSection ${SecDesktop}
  ${Else}
    !insertmacro UnselectSection ${SecDesktop}
  ${EndIf}
  ${If} $WantFirewall == 1
    !insertmacro SelectSection ${SecFirewall}
  ${Else}
    !insertmacro UnselectSection ${SecFirewall}
  ${EndIf}
FunctionEnd

Function .onInstSuccess
  ${If} ${Silent}
    SetErrorLevel 0
  ${EndIf}
FunctionEnd

LangString DESC_Program ${LANG_ENGLISH} "The program, its command-line copy and updater, and the licences."
LangString DESC_Desktop ${LANG_ENGLISH} "A Velmora icon on the desktop."
LangString DESC_Firewall ${LANG_ENGLISH} "Lets other computers on private and domain networks reach Velmora. For a current-user install Windows asks for permission once."
!insertmacro MUI_FUNCTION_DESCRIPTION_BEGIN
  !insertmacro MUI_DESCRIPTION_TEXT ${SecProgram} $(DESC_Program)
  !insertmacro MUI_DESCRIPTION_TEXT ${SecDesktop} $(DESC_Desktop)
  !insertmacro MUI_DESCRIPTION_TEXT ${SecFirewall} $(DESC_Firewall)
!insertmacro MUI_FUNCTION_DESCRIPTION_END

; ---- uninstaller ---------------------------------------------------------------

Function un.onInit
  ${GetParameters} $R0
  ReadEnvStr $UserName "USERNAME"
  SetShellVarContext current
  StrCpy $UserData $LOCALAPPDATA
  ClearErrors
  ${GetOptions} $R0 "/FIREWALL-REMOVE" $1
  ${IfNot} ${Errors}
    Call un.FirewallRemove
    SetErrorLevel 0
    Quit
  ${EndIf}
  ; Which install this is: the key that names this folder.
  StrCpy $AllUsers 0
  ReadRegStr $1 HKLM "${UNINST_KEY}" "InstallLocation"
  ${If} $1 == $INSTDIR
    StrCpy $AllUsers 1
    Call un.IsAdmin
    ${If} $0 != 1
      ${If} ${Silent}
        SetErrorLevel 740
        Quit
      ${EndIf}
      ; Started again with the rights (the same folder, the same choices).
      StrCpy $0 "_?=$INSTDIR"
      Call un.RunElevated
      Quit
    ${EndIf}
  ${EndIf}
  ${If} $AllUsers == 1
    SetShellVarContext all
  ${Else}
    SetShellVarContext current
  ${EndIf}
  StrCpy $Purge 0
  ClearErrors
  ${GetOptions} $R0 "/PURGE" $1
  ${IfNot} ${Errors}
    StrCpy $Purge 1
  ${EndIf}
FunctionEnd

Function un.PurgePage
  !insertmacro MUI_HEADER_TEXT "Uninstall Velmora" "Velmora is removed from $INSTDIR."
  nsDialogs::Create 1018
  Pop $1
  ${NSD_CreateLabel} 0 0 100% 36u "Your settings, conversation history and keys stay unless you remove them here. They are kept for $UserName in:$\r$\n$UserData\Velmora$\r$\n$UserData\velmora-keys"
  Pop $1
  ${NSD_CreateCheckbox} 0 44u 100% 12u "Also remove my settings, history and keys"
  Pop $PurgeBox
  nsDialogs::Show
FunctionEnd

Function un.PurgePageLeave
  ${NSD_GetState} $PurgeBox $1
  ${If} $1 == ${BST_CHECKED}
    StrCpy $Purge 1
  ${Else}
    StrCpy $Purge 0
  ${EndIf}
FunctionEnd

Section "Uninstall"
  Call un.WaitUntilClosed
  ReadRegDWORD $1 SHCTX "${UNINST_KEY}" "FirewallRules"
  ${If} $1 == 1
    Call un.IsAdmin
    ${If} $0 == 1
      Call un.FirewallRemove
    ${Else}
      DetailPrint "Removing the firewall rules (Windows asks for permission)"
      StrCpy $0 "/FIREWALL-REMOVE"
      Call un.RunElevated
    ${EndIf}
  ${EndIf}

  Delete "$SMPROGRAMS\Velmora.lnk"
  Delete "$DESKTOP\Velmora.lnk"

  ReadRegDWORD $OwnsFolder SHCTX "${UNINST_KEY}" "OwnsFolder"
  ${If} $OwnsFolder == 1
    ; The installer made the folder: everything in it is Velmora's (also
    ; files a later update brought, the update settings and NAME.old files).
    RMDir /r "$INSTDIR"
  ${Else}
    !define UNINSTALL
    !include "${FILES}"
    !undef UNINSTALL
    Delete "$INSTDIR\update.ini"
    Delete "$INSTDIR\*.old"
    Delete "$INSTDIR\uninstall.exe"
    RMDir "$INSTDIR"
  ${EndIf}

  DeleteRegKey SHCTX "${UNINST_KEY}"

  ${If} $Purge == 1
    RMDir /r "$UserData\Velmora"
    RMDir /r "$UserData\velmora-keys"
    DetailPrint "Removed the settings, history and keys of $UserName"
  ${Else}
    DetailPrint "Kept the settings, history and keys in $UserData\Velmora"
  ${EndIf}
SectionEnd
