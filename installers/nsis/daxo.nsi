; A sample upgrade of the DAXO product that carries its data across with carryover.
;   makensis /DCARRYOVER=<folder with carryover.exe and DbgLog.ini> /DPAYLOAD=<product files>
;            /DOUTFILE=<installer.exe> [/DTARGET=x86-unicode] daxo.nsi
; The product is 64-bit, so is the installer by default; built as x86-unicode it is a 32-bit
; installer, for which SetRegView 64 below is what keeps ActiveDate in the view the tool reads.
Unicode true
!ifndef TARGET
  !define TARGET amd64-unicode
!endif
Target ${TARGET}

Name "DAXO"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\NORVAKE\DAXO"
; Both runs need administrator rights: without them ActiveDate cannot be saved.
RequestExecutionLevel admin

Section "DAXO"
  ; carryover runs from the installer's scratch folder, which the upgrade never touches and which
  ; is gone when the installer exits.
  InitPluginsDir
  SetOutPath "$PLUGINSDIR"
  File "${CARRYOVER}\carryover.exe"
  File "${CARRYOVER}\DbgLog.ini"
  ; With [Result] ExitCode=1 in DbgLog.ini a non-zero code means the data or ActiveDate is not
  ; saved: stop while the old installation is still whole. A carryover that cannot be started
  ; saved nothing either.
  ClearErrors
  ExecWait '"$PLUGINSDIR\carryover.exe" BackupData' $0
  IfErrors +2
  IntCmp $0 0 saved
  DetailPrint "carryover BackupData: exit code $0"
  MessageBox MB_ICONSTOP "The DAXO data could not be saved (carryover exit code $0). Nothing has been changed. See $WINDIR\Logs\NORVAKE\carryover.log." /SD IDOK
  Abort
saved:

  ; The upgrade proper: a new install folder, and an ActiveDate the product fills in again.
  SetOutPath "$TEMP"
  RMDir /r "$INSTDIR"
  SetOutPath "$INSTDIR"
  File /r "${PAYLOAD}\*"
  SetRegView 64
  WriteRegStr HKLM "SOFTWARE\NORVAKE\DAXO" "ActiveDate" ""

  ; A kept backup is safe where it is, and the next RestoreData tries again: report, go on.
  ExecWait '"$PLUGINSDIR\carryover.exe" RestoreData' $0
  DetailPrint "carryover RestoreData: exit code $0"
  SetOutPath "$TEMP"
SectionEnd
