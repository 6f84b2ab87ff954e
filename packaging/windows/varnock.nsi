; The per-user Windows installer of Varnock. scripts/package-windows builds it with makensis and
; these definitions:
;   VERSION       the project version ("0.4.1")
;   VERSION_QUAD  the same in four numbers ("0.4.1.0"), for the version resource
;   STAGE         folder with the four programs, user-guide.html, guide\ and licenses\
;   LICENSES      an include file with the macros INSTALL_LICENSES and REMOVE_LICENSES
;   GUIDE         an include file with the macros INSTALL_GUIDE and REMOVE_GUIDE: the files of
;                 guide\ (the pages and images that user-guide.html leads to)
;   OUTFILE       the installer to write
;   SIGN_COMMAND  optional: a command that signs the file named after it (the uninstaller)
;
; Command line of the installer besides NSIS' own /S and /D=FOLDER:
;   /NOAUTOSTART  do not start Varnock at sign-in (the Run value is removed on an upgrade)
;   /START        start Varnock at the end of a silent install as well
;   /CONFIG=FILE  a configuration for IT roll-outs: checked as "varnock-agent --check --offline"
;                 checks it, before anything is installed, and copied to the user's
;                 %LOCALAPPDATA%\Varnock\config.json when that does not exist yet. A file that
;                 fails the check (status 1; 2, warnings only, passes), or an empty /CONFIG=, ends the installer with status 2, its
;                 reasons in a message box (not with /S) and in the setup log.
; Every run writes %TEMP%\varnock-setup.log (UTF-8): what it was started with, the check of a
; /CONFIG file and how it ended. An uninstaller still removing files (`uninstall.exe /S` returns
; while its copy in %TEMP% works) is waited for before anything is installed.
; An upgrade keeps the earlier choice of "Start Varnock when I sign in" (remembered in the
; uninstall key as StartAtSignIn).
Unicode true
Target amd64-unicode
RequestExecutionLevel user
ManifestDPIAware true
SetCompressor /SOLID lzma

!include MUI2.nsh
!include LogicLib.nsh
!include FileFunc.nsh
!include Sections.nsh
!include "${LICENSES}"
!include "${GUIDE}"

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Varnock"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define TRAY_WINDOW_CLASS "VarnockTrayWindow"
; How long a running Varnock gets to end after WM_CLOSE before it is ended by force.
!define CLOSE_WAIT_MS 5000

Name "Varnock"
Caption "Varnock ${VERSION} Setup"
UninstallCaption "Varnock Uninstall"
BrandingText "Varnock ${VERSION}"
OutFile "${OUTFILE}"
; Per user, no administrator rights: a folder the self-update can write to.
InstallDir "$LOCALAPPDATA\Programs\Varnock"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"

!ifdef SIGN_COMMAND
  !uninstfinalize '${SIGN_COMMAND} "%1"'
!endif

Var EndedRunningCopy
Var ConfigSource
Var ConfigGiven

!define MUI_ABORTWARNING
!define MUI_CUSTOMFUNCTION_ABORT OnSetupAbort
!define MUI_COMPONENTSPAGE_NODESC
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_INSTFILES
; Started from here, Varnock shows its first-run wizard when it has no configuration yet.
!define MUI_FINISHPAGE_RUN "$INSTDIR\varnock.exe"
!define MUI_FINISHPAGE_RUN_TEXT "Start Varnock now (it asks for its settings the first time)"
!define MUI_PAGE_CUSTOMFUNCTION_SHOW FinishPageShow
!insertmacro MUI_PAGE_FINISH

!define MUI_COMPONENTSPAGE_TEXT_TOP "Your settings, logs and forward state (%LOCALAPPDATA%\Varnock) stay for a later install unless you tick them below."
!insertmacro MUI_UNPAGE_COMPONENTS
!insertmacro MUI_UNPAGE_INSTFILES

!insertmacro MUI_LANGUAGE "English"

VIProductVersion "${VERSION_QUAD}"
VIFileVersion "${VERSION_QUAD}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "ProductName" "Varnock"
VIAddVersionKey /LANG=${LANG_ENGLISH} "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "FileDescription" "Varnock ${VERSION} Setup"
VIAddVersionKey /LANG=${LANG_ENGLISH} "OriginalFilename" "varnock-${VERSION}-setup.exe"
VIAddVersionKey /LANG=${LANG_ENGLISH} "LegalCopyright" "Copyright (C) the Varnock developers"

!define SETUP_LOG "$TEMP\varnock-setup.log"

; Writes the text on the stack to the setup log as UTF-8, replacing the file ("w") or appending
; to it ("a", the second value on the stack). NSIS' own FileWrite would write the ANSI code page,
; which cannot hold every path.
Function WriteSetupLog
  Exch $0 ; text
  Exch
  Exch $1 ; mode
  Push $2
  Push $3
  Push $4
  ClearErrors
  ${If} $1 == "w"
    FileOpen $2 "${SETUP_LOG}" w
  ${Else}
    FileOpen $2 "${SETUP_LOG}" a
  ${EndIf}
  ${IfNot} ${Errors}
    FileSeek $2 0 END
    System::Call 'kernel32::WideCharToMultiByte(i 65001, i 0, w r0, i -1, p 0, i 0, p 0, p 0) i .r3'
    ${If} $3 > 1
      System::Alloc $3
      Pop $4
      System::Call 'kernel32::WideCharToMultiByte(i 65001, i 0, w r0, i -1, p r4, i r3, p 0, p 0)'
      IntOp $3 $3 - 1
      System::Call 'kernel32::WriteFile(p r2, p r4, i r3, *i .r3, p 0)'
      System::Free $4
    ${EndIf}
    FileClose $2
  ${EndIf}
  Pop $4
  Pop $3
  Pop $2
  Pop $1
  Pop $0
FunctionEnd

!macro SETUP_LOG mode text
  Push "${mode}"
  Push "${text}"
  Call WriteSetupLog
!macroend

; `uninstall.exe /S` copies itself to %TEMP%\~nsu<n>.tmp\Un.exe and returns while that copy
; removes the files: an install started right after would have its new files removed. A running
; copy cannot be deleted, so this waits (at most a minute) until every such copy can be.
Function WaitForUninstaller
  Push $0
  Push $1
  Push $2
  Push $3
  Push $R0
  StrCpy $3 0
  ${For} $0 1 240
    StrCpy $2 0 ; copies still running
    FindFirst $1 $R0 "$TEMP\~nsu*.tmp"
    ${DoWhile} $R0 != ""
      ${If} ${FileExists} "$TEMP\$R0\Un.exe"
        Delete "$TEMP\$R0\Un.exe"
        ${If} ${FileExists} "$TEMP\$R0\Un.exe"
          IntOp $2 $2 + 1
        ${Else}
          RMDir "$TEMP\$R0"
        ${EndIf}
      ${EndIf}
      FindNext $1 $R0
    ${Loop}
    FindClose $1
    ${If} $2 = 0
      ${Break}
    ${EndIf}
    ${If} $3 = 0
      StrCpy $3 1
      !insertmacro SETUP_LOG "a" "Waiting for the uninstaller that is still running$\r$\n"
    ${EndIf}
    Sleep 250
  ${Next}
  Pop $R0
  Pop $3
  Pop $2
  Pop $1
  Pop $0
FunctionEnd

; Ends every running Varnock tray of this user: WM_CLOSE to its window (an orderly exit), then,
; when the process has not ended within CLOSE_WAIT_MS, a forced end. The window may be a
; top-level window or a message-only one. Sets $EndedRunningCopy to 1 when it ended one.
!macro END_RUNNING_VARNOCK un
Function ${un}EndRunningVarnock
  Push $0
  Push $1
  Push $2
  Push $3
  ; A copy that cannot be ended must not keep the installer here for ever.
  ${For} $1 1 8
    FindWindow $0 "${TRAY_WINDOW_CLASS}"
    ${If} $0 = 0
      System::Call 'user32::FindWindowExW(p -3, p 0, w "${TRAY_WINDOW_CLASS}", p 0) p .r0'
    ${EndIf}
    ${If} $0 = 0
      ${Break}
    ${EndIf}
    StrCpy $EndedRunningCopy 1
    DetailPrint "Ending the running Varnock..."
    System::Call 'user32::GetWindowThreadProcessId(p r0, *i .r2) i'
    ; SYNCHRONIZE | PROCESS_TERMINATE
    System::Call 'kernel32::OpenProcess(i 0x100001, i 0, i r2) p .r3'
    System::Call 'user32::PostMessageW(p r0, i ${WM_CLOSE}, p 0, p 0)'
    ${If} $3 P<> 0
      System::Call 'kernel32::WaitForSingleObject(p r3, i ${CLOSE_WAIT_MS}) i .r2'
      ${If} $2 <> 0
        DetailPrint "Varnock did not end in time; ending it by force"
        System::Call 'kernel32::TerminateProcess(p r3, i 1)'
        System::Call 'kernel32::WaitForSingleObject(p r3, i ${CLOSE_WAIT_MS})'
      ${EndIf}
      System::Call 'kernel32::CloseHandle(p r3)'
    ${Else}
      ; Not ours to open: give it the same time to go.
      Sleep ${CLOSE_WAIT_MS}
    ${EndIf}
  ${Next}
  Pop $3
  Pop $2
  Pop $1
  Pop $0
FunctionEnd
!macroend
!insertmacro END_RUNNING_VARNOCK ""
!insertmacro END_RUNNING_VARNOCK "un."

Section "Varnock" SecProgram
  SectionIn RO
  Call EndRunningVarnock
  SetOutPath "$INSTDIR"
  File "${STAGE}/varnock.exe"
  File "${STAGE}/varnock-settings.exe"
  File "${STAGE}/varnock-agent.exe"
  File "${STAGE}/varnock-forwarder.exe"
  File "${STAGE}/user-guide.html"
  ; Earlier releases shipped the guide as text, and before that the README.
  Delete "$INSTDIR\user-guide.txt"
  Delete "$INSTDIR\README.md"
  ; The guide's folder holds nothing but what the installer puts there: pages of an earlier
  ; release that this one no longer has go.
  RMDir /r "$INSTDIR\guide"
  SetOutPath "$INSTDIR\guide"
  !insertmacro INSTALL_GUIDE
  SetOutPath "$INSTDIR\licenses"
  !insertmacro INSTALL_LICENSES
  SetOutPath "$INSTDIR"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  Call InstallDeployedConfig

  CreateShortcut "$SMPROGRAMS\Varnock.lnk" "$INSTDIR\varnock.exe"
  CreateShortcut "$SMPROGRAMS\Varnock Settings.lnk" "$INSTDIR\varnock-settings.exe"
  CreateShortcut "$SMPROGRAMS\Varnock User Guide.lnk" "$INSTDIR\user-guide.html"

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "Varnock"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\varnock.exe"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "Varnock"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $0
SectionEnd

Section "Start Varnock when I sign in" SecAutostart
  WriteRegStr HKCU "${RUN_KEY}" "Varnock" '"$INSTDIR\varnock.exe"'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "StartAtSignIn" 1
SectionEnd

Section "-AutostartOff"
  ${IfNot} ${SectionIsSelected} ${SecAutostart}
    DeleteRegValue HKCU "${RUN_KEY}" "Varnock"
    WriteRegDWORD HKCU "${UNINSTALL_KEY}" "StartAtSignIn" 0
  ${EndIf}
SectionEnd

; The value of /CONFIG= in $ConfigSource (empty without one), in each of the forms a command
; prompt or a script gives it: /CONFIG=C:\x\config.json, /CONFIG="C:\a b\config.json" and
; "/CONFIG=C:\a b\config.json".
Function ReadConfigOption
  Push $0
  Push $1
  Push $2
  Push $3
  StrCpy $ConfigSource ""
  StrCpy $ConfigGiven 0
  ${GetParameters} $0
  StrLen $1 $0
  StrCpy $2 0
  ${DoWhile} $2 < $1
    StrCpy $3 $0 8 $2
    ; == compares without regard to case.
    ${If} $3 == "/CONFIG="
      ${Break}
    ${EndIf}
    IntOp $2 $2 + 1
  ${Loop}
  ${If} $2 < $1
    StrCpy $ConfigGiven 1
    ; The closing quote: one before the option, or one right after the "=".
    StrCpy $3 " "
    ${If} $2 > 0
      IntOp $2 $2 - 1
      StrCpy $3 $0 1 $2
      IntOp $2 $2 + 1
    ${EndIf}
    IntOp $2 $2 + 8
    ${If} $3 != '"'
      StrCpy $3 $0 1 $2
      ${If} $3 == '"'
        IntOp $2 $2 + 1
      ${Else}
        StrCpy $3 " "
      ${EndIf}
    ${EndIf}
    StrCpy $0 $0 "" $2
    StrLen $1 $0
    StrCpy $2 0
    ${DoWhile} $2 < $1
      StrCpy $ConfigSource $0 1 $2
      ${If} $ConfigSource == $3
        ${Break}
      ${EndIf}
      IntOp $2 $2 + 1
    ${Loop}
    StrCpy $ConfigSource $0 $2
  ${EndIf}
  Pop $3
  Pop $2
  Pop $1
  Pop $0
FunctionEnd

; The /CONFIG file, checked by the agent program of this installer before anything is installed.
; A file that fails ends the installer (status 2) with the check's lines as the reason.
Function CheckDeployedConfig
  Push $0
  Push $1
  Push $2
  ; Relative to where the installer was started: SetOutPath changes the working folder later.
  System::Call 'kernel32::GetFullPathNameW(w "$ConfigSource", i ${NSIS_MAX_STRLEN}, w .r1, p 0) i .r0'
  ${If} $0 <> 0
    StrCpy $ConfigSource $1
  ${EndIf}
  InitPluginsDir
  File "/oname=$PLUGINSDIR\varnock-agent.exe" "${STAGE}/varnock-agent.exe"
  !insertmacro SETUP_LOG "a" "Checking the configuration $ConfigSource:$\r$\n"
  ; The agent appends its lines to the log itself, in UTF-8.
  nsExec::ExecToStack '"$PLUGINSDIR\varnock-agent.exe" --check --offline --config "$ConfigSource" --report "${SETUP_LOG}"'
  Pop $0
  Pop $1
  ; 2: only warnings (a THORDATA folder the acquisition software has not made yet), accepted.
  ${If} $0 != 0
  ${AndIf} $0 != 2
    !insertmacro SETUP_LOG "a" "The configuration $ConfigSource cannot be used: nothing was installed.$\r$\n"
    MessageBox MB_ICONSTOP|MB_OK "The configuration $ConfigSource cannot be used:$\r$\n$\r$\n$1" /SD IDOK
    SetErrorLevel 2
    Quit
  ${EndIf}
  Pop $2
  Pop $1
  Pop $0
FunctionEnd

; Copies the checked /CONFIG file to the user's configuration folder, never over one that exists.
Function InstallDeployedConfig
  ${If} $ConfigSource == ""
    Return
  ${EndIf}
  Push $0
  CreateDirectory "$LOCALAPPDATA\Varnock"
  ; bFailIfExists: the user's own configuration always wins.
  System::Call 'kernel32::CopyFileW(w "$ConfigSource", w "$LOCALAPPDATA\Varnock\config.json", i 1) i .r0'
  ${If} $0 <> 0
    DetailPrint "Configuration copied from $ConfigSource"
    !insertmacro SETUP_LOG "a" "Configuration copied from $ConfigSource.$\r$\n"
  ${ElseIf} ${FileExists} "$LOCALAPPDATA\Varnock\config.json"
    DetailPrint "The existing configuration is kept; $ConfigSource was not copied"
    !insertmacro SETUP_LOG "a" "The existing configuration is kept; $ConfigSource was not copied.$\r$\n"
  ${Else}
    DetailPrint "Could not copy the configuration $ConfigSource"
    !insertmacro SETUP_LOG "a" "Could not copy the configuration $ConfigSource.$\r$\n"
    SetErrorLevel 2
  ${EndIf}
  Pop $0
FunctionEnd

; The run check box of the finish page is as tall as its text, so the focus rectangle drawn
; around the text touches it: give the control a little more height.
Function FinishPageShow
  Push $0
  Push $1
  Push $2
  Push $3
  Push $4
  System::Call '*(i, i, i, i) p .r0'
  System::Call 'user32::GetWindowRect(p $mui.FinishPage.Run, p r0)'
  System::Call '*$0(i .r1, i .r2, i .r3, i .r4)'
  System::Free $0
  IntOp $3 $3 - $1
  IntOp $4 $4 - $2
  IntOp $4 $4 + 6
  ; SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE
  System::Call 'user32::SetWindowPos(p $mui.FinishPage.Run, p 0, i 0, i 0, i r3, i r4, i 0x16)'
  Pop $4
  Pop $3
  Pop $2
  Pop $1
  Pop $0
FunctionEnd

Function .onInit
  StrCpy $EndedRunningCopy 0
  ; The folder remembered from the last install, as the user typed it: without a final "\".
  StrCpy $0 $INSTDIR 1 -1
  StrLen $1 $INSTDIR
  ${If} $0 == "\"
  ${AndIf} $1 > 3
    StrCpy $INSTDIR $INSTDIR -1
  ${EndIf}
  ; An upgrade keeps the earlier choice of starting at sign-in. Installs from before it was
  ; remembered tell it by their Run value.
  ClearErrors
  ReadRegDWORD $0 HKCU "${UNINSTALL_KEY}" "StartAtSignIn"
  ${If} ${Errors}
    ClearErrors
    ReadRegStr $0 HKCU "${UNINSTALL_KEY}" "InstallLocation"
    ${IfNot} ${Errors}
      ClearErrors
      ReadRegStr $0 HKCU "${RUN_KEY}" "Varnock"
      ${If} ${Errors}
        !insertmacro UnselectSection ${SecAutostart}
      ${EndIf}
    ${EndIf}
  ${ElseIf} $0 = 0
    !insertmacro UnselectSection ${SecAutostart}
  ${EndIf}
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/NOAUTOSTART" $1
  ${IfNot} ${Errors}
    !insertmacro UnselectSection ${SecAutostart}
  ${EndIf}
  ${GetParameters} $0
  !insertmacro SETUP_LOG "w" "Varnock ${VERSION} setup started with: $0$\r$\n"
  Call ReadConfigOption
  ${If} $ConfigGiven = 1
  ${AndIf} $ConfigSource == ""
    !insertmacro SETUP_LOG "a" "/CONFIG= names no file: nothing was installed.$\r$\n"
    MessageBox MB_ICONSTOP|MB_OK "/CONFIG= names no file. Give the configuration file after the =." /SD IDOK
    SetErrorLevel 2
    Quit
  ${EndIf}
  ${If} $ConfigSource != ""
    Call CheckDeployedConfig
  ${EndIf}
  Call WaitForUninstaller
FunctionEnd

Function .onInstFailed
  !insertmacro SETUP_LOG "a" "Setup did not finish; see the details above.$\r$\n"
FunctionEnd

Function OnSetupAbort
  !insertmacro SETUP_LOG "a" "Setup was cancelled.$\r$\n"
FunctionEnd

Function .onInstSuccess
  !insertmacro SETUP_LOG "a" "Varnock ${VERSION} installed in $INSTDIR.$\r$\n"
  ; The finish page offers the start; a silent install starts Varnock when asked, and again when
  ; it ended a running copy to replace it.
  ${If} ${Silent}
    ${GetParameters} $0
    ClearErrors
    ${GetOptions} $0 "/START" $1
    ${If} ${Errors}
    ${AndIf} $EndedRunningCopy = 0
      Return
    ${EndIf}
    Exec '"$INSTDIR\varnock.exe"'
  ${EndIf}
FunctionEnd

Section "un.Varnock" UnSecProgram
  SectionIn RO
  Call un.EndRunningVarnock
  Delete "$SMPROGRAMS\Varnock.lnk"
  Delete "$SMPROGRAMS\Varnock Settings.lnk"
  Delete "$SMPROGRAMS\Varnock User Guide.lnk"
  DeleteRegValue HKCU "${RUN_KEY}" "Varnock"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
  Delete "$INSTDIR\varnock.exe"
  Delete "$INSTDIR\varnock-settings.exe"
  Delete "$INSTDIR\varnock-agent.exe"
  Delete "$INSTDIR\varnock-forwarder.exe"
  ; The self-update's backups of the previous versions.
  Delete "$INSTDIR\varnock.exe.old"
  Delete "$INSTDIR\varnock-settings.exe.old"
  Delete "$INSTDIR\varnock-agent.exe.old"
  Delete "$INSTDIR\varnock-forwarder.exe.old"
  Delete "$INSTDIR\user-guide.html"
  !insertmacro REMOVE_GUIDE
  RMDir "$INSTDIR\guide"
  Delete "$INSTDIR\user-guide.txt"
  Delete "$INSTDIR\README.md"
  !insertmacro REMOVE_LICENSES
  RMDir "$INSTDIR\licenses"
  Delete "$INSTDIR\uninstall.exe"
  ; Not /r: whatever else the user keeps in the folder stays, and so does the folder then.
  RMDir "$INSTDIR"
SectionEnd

Section /o "un.Settings, logs and forward state" UnSecData
  RMDir /r "$LOCALAPPDATA\Varnock"
SectionEnd
