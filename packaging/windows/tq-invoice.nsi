; The Windows setup program: a per-user install (no administrator rights) of the folder windeployqt
; left beside tq-invoice.exe, a Start-menu entry, an uninstaller, and "open with" for invoice files.
;   makensis /DVERSION=26.6.9 /DSOURCE_DIR=C:\src\tq-invoice\build\deploy /DOUTFILE=tq-invoice-setup.exe tq-invoice.nsi
; SOURCE_DIR holds update-public-keys.txt from a build with TQ_UPDATE_PUBLIC_KEYS set.
Unicode true
ManifestDPIAware true
RequestExecutionLevel user

!ifndef VERSION
  !error "VERSION is not set (/DVERSION=...)"
!endif
!ifndef SOURCE_DIR
  !error "SOURCE_DIR is not set: the folder windeployqt filled (/DSOURCE_DIR=...)"
!endif
!ifndef OUTFILE
  !define OUTFILE "tq-invoice-${VERSION}-setup.exe"
!endif
; A folder without the program or the engine's process would install a program that cannot start.
!if ! /FileExists "${SOURCE_DIR}\tq-invoice.exe"
  !error "${SOURCE_DIR}\tq-invoice.exe is missing"
!endif
!if ! /FileExists "${SOURCE_DIR}\QtWebEngineProcess.exe"
  !error "${SOURCE_DIR}\QtWebEngineProcess.exe is missing: run windeployqt first"
!endif
; A release trusts only the keys its updates are signed with. The build leaves their list beside the
; program only when TQ_UPDATE_PUBLIC_KEYS was set; without it the program would trust the reference
; service's test key, whose private half is public.
!if ! /FileExists "${SOURCE_DIR}\update-public-keys.txt"
  !error "${SOURCE_DIR}\update-public-keys.txt is missing: build with -DTQ_UPDATE_PUBLIC_KEYS=<public keys> and copy build\update-public-keys.txt beside the program"
!endif

!define APP_NAME "Tessavo发票打印助手"
!define APP_EXE "tq-invoice.exe"
!define PROG_ID "Tessavo.Invoice"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\tq-invoice"

!include "MUI2.nsh"

Name "${APP_NAME}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\tq-invoice"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
SetCompressor /SOLID lzma

VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=2052 "ProductName" "${APP_NAME}"
VIAddVersionKey /LANG=2052 "FileDescription" "${APP_NAME} 安装程序"
VIAddVersionKey /LANG=2052 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=2052 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=2052 "CompanyName" "Tessavo"
VIAddVersionKey /LANG=2052 "LegalCopyright" "Tessavo"

!define MUI_ABORTWARNING
!define MUI_FINISHPAGE_RUN "$INSTDIR\${APP_EXE}"
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "SimpChinese"

; "Open with" for one extension: listed under the program's ProgID, never made the default program.
!macro OpenWith EXT
  WriteRegStr HKCU "Software\Classes\${EXT}\OpenWithProgids" "${PROG_ID}" ""
  WriteRegStr HKCU "Software\Classes\Applications\${APP_EXE}\SupportedTypes" "${EXT}" ""
!macroend
!macro NoOpenWith EXT
  DeleteRegValue HKCU "Software\Classes\${EXT}\OpenWithProgids" "${PROG_ID}"
!macroend

Section "install"
  SetShellVarContext current
  SetOutPath "$INSTDIR"
  ; The list is the release's proof, not something the program reads.
  File /r /x update-public-keys.txt "${SOURCE_DIR}\*.*"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  CreateShortcut "$SMPROGRAMS\${APP_NAME}.lnk" "$INSTDIR\${APP_EXE}"

  WriteRegStr HKCU "Software\Classes\${PROG_ID}" "" "电子发票"
  WriteRegStr HKCU "Software\Classes\${PROG_ID}\DefaultIcon" "" "$INSTDIR\${APP_EXE},0"
  WriteRegStr HKCU "Software\Classes\${PROG_ID}\shell\open\command" "" '"$INSTDIR\${APP_EXE}" "%1"'
  WriteRegStr HKCU "Software\Classes\Applications\${APP_EXE}" "FriendlyAppName" "${APP_NAME}"
  WriteRegStr HKCU "Software\Classes\Applications\${APP_EXE}\shell\open\command" "" '"$INSTDIR\${APP_EXE}" "%1"'
  !insertmacro OpenWith ".pdf"
  !insertmacro OpenWith ".ofd"

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${APP_NAME}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "Tessavo"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${APP_EXE}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ; Explorer reads the file associations again.
  System::Call 'shell32::SHChangeNotify(i 0x08000000, i 0, p 0, p 0)'
SectionEnd

Section "uninstall"
  SetShellVarContext current
  Delete "$SMPROGRAMS\${APP_NAME}.lnk"
  !insertmacro NoOpenWith ".pdf"
  !insertmacro NoOpenWith ".ofd"
  DeleteRegKey HKCU "Software\Classes\${PROG_ID}"
  DeleteRegKey HKCU "Software\Classes\Applications\${APP_EXE}"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
  RMDir /r "$INSTDIR"
  System::Call 'shell32::SHChangeNotify(i 0x08000000, i 0, p 0, p 0)'
SectionEnd
