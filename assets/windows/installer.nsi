; The Windows installer: per user, no administrator. Made by tools/windows-installer,
; which stages the files and defines:
;   VERSION       the program's version (1.2.3)
;   STAGE         the folder holding fendrel.exe and licenses\
;   OUTFILE       the installer to write
;   SIZE_KB       the installed size of the program files, in KiB
;   ICON          the program's icon (assets/icon.ico)
;   SIGN_INCLUDE  (optional) a file that signs the uninstaller (!uninstfinalize)
;
; It installs into %LOCALAPPDATA%\Programs\Korvant Fendrel, a folder the user can
; write, so the program's own updates (which replace fendrel.exe in place) keep
; working. The program keeps its settings (config.json, with the user's keys),
; its log and by default its media beside fendrel.exe: installing over an older
; version leaves them alone, and the uninstaller asks before it deletes the
; settings (/S keeps them) and never deletes media.

Unicode true
Target amd64-unicode
ManifestDPIAware true
RequestExecutionLevel user
SetCompressor /SOLID lzma

!include MUI2.nsh
!include LogicLib.nsh

!define PRODUCT "Korvant Fendrel"
!define PUBLISHER "Korvant"
!define UNINST_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\KorvantFendrel"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT}"
InstallDirRegKey HKCU "${UNINST_KEY}" "InstallLocation"
BrandingText "${PRODUCT} ${VERSION}"

VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=1033 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=1033 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=1033 "FileDescription" "${PRODUCT} Setup"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "LegalCopyright" "${PUBLISHER}"

!ifdef SIGN_INCLUDE
  !include "${SIGN_INCLUDE}"
!endif

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING
!define MUI_FINISHPAGE_RUN "$INSTDIR\fendrel.exe"
!define MUI_FINISHPAGE_RUN_TEXT "Start ${PRODUCT}"
!define MUI_COMPONENTSPAGE_NODESC

!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

; A running copy holds fendrel.exe open: ask the user to close it rather than
; leave the old program behind a new uninstall entry.
!macro WAIT_UNTIL_CLOSED
  ${Do}
    ClearErrors
    ${IfNot} ${FileExists} "$INSTDIR\fendrel.exe"
      ${Break}
    ${EndIf}
    FileOpen $0 "$INSTDIR\fendrel.exe" a
    ${IfNot} ${Errors}
      FileClose $0
      ${Break}
    ${EndIf}
    MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION \
      "${PRODUCT} is running. Close it, then choose Retry." /SD IDCANCEL IDRETRY +2
    Abort "${PRODUCT} is running."
  ${Loop}
!macroend

Section "${PRODUCT}" SecProgram
  SectionIn RO
  SetShellVarContext current
  !insertmacro WAIT_UNTIL_CLOSED
  SetOutPath "$INSTDIR"
  File "${STAGE}\fendrel.exe"
  ; What a self-update leaves for the next start to remove.
  Delete "$INSTDIR\fendrel.exe.old"
  RMDir /r "$INSTDIR\licenses"
  SetOutPath "$INSTDIR\licenses"
  File "${STAGE}\licenses\*.*"
  SetOutPath "$INSTDIR"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  CreateShortcut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\fendrel.exe" "" "$INSTDIR\fendrel.exe" 0

  WriteRegStr HKCU "${UNINST_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINST_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINST_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKCU "${UNINST_KEY}" "DisplayIcon" "$INSTDIR\fendrel.exe,0"
  WriteRegStr HKCU "${UNINST_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegDWORD HKCU "${UNINST_KEY}" "EstimatedSize" ${SIZE_KB}
  WriteRegStr HKCU "${UNINST_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINST_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINST_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINST_KEY}" "NoRepair" 1
SectionEnd

Section /o "Desktop shortcut" SecDesktop
  SetShellVarContext current
  CreateShortcut "$DESKTOP\${PRODUCT}.lnk" "$INSTDIR\fendrel.exe" "" "$INSTDIR\fendrel.exe" 0
SectionEnd

Function un.onInit
  SetShellVarContext current
FunctionEnd

Section "Uninstall"
  !insertmacro WAIT_UNTIL_CLOSED
  Delete "$INSTDIR\fendrel.exe"
  Delete "$INSTDIR\fendrel.exe.old"
  RMDir /r "$INSTDIR\licenses"
  Delete "$INSTDIR\fendrel.log"
  Delete "$INSTDIR\fendrel.log.1"
  Delete "$INSTDIR\fendrel.log.2"
  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  Delete "$DESKTOP\${PRODUCT}.lnk"
  DeleteRegKey HKCU "${UNINST_KEY}"

  ; The settings hold the user's keys: deleted only when the user says so.
  ${If} ${FileExists} "$INSTDIR\config.json"
    MessageBox MB_YESNO|MB_ICONQUESTION|MB_DEFBUTTON2 \
      "Delete your settings too?$\r$\n$\r$\nThey hold your stock site keys. Keep them to find them again when you install ${PRODUCT} once more." \
      /SD IDNO IDNO keep_settings
    Delete "$INSTDIR\config.json"
    Delete "$INSTDIR\player.json"
  keep_settings:
  ${EndIf}

  Delete "$INSTDIR\uninstall.exe"
  ; The media the program collected stay; their folder goes only when empty.
  RMDir "$INSTDIR\assets_library"
  ${If} ${FileExists} "$INSTDIR\assets_library\*.*"
    DetailPrint "Kept: your media in $INSTDIR\assets_library"
  ${EndIf}
  RMDir "$INSTDIR"
SectionEnd
