; A sample upgrade of the DAXO product that carries its data across with carryover.
;   makensis /DCARRYOVER=<folder with carryover.exe>
;            /DPAYLOAD=<product files, daxo-service.exe among them>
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

!include LogicLib.nsh
!define SERVICE DaxoService
; carryover's settings: a result code, and every step of both runs appended to a log under the
; Windows folder. On the command line, so that no settings file needs to travel beside it.
!define CARRYOVER_SETTINGS "/ExitCode=1 /Level=3 /Destination=3 /TimeDateFormat=2 /Utf8=1 /LogFile=%SystemRoot%\Logs\NORVAKE\carryover.log"
; The installer's own exit code when the data could not be saved: 100 + carryover's code. Not 1
; (cancelled by the user) nor 2 (aborted by the script), so that a deployment tool can tell it.
!define DATA_NOT_SAVED 100
!define EVENT_SOURCE "SYSTEM\CurrentControlSet\Services\EventLog\Application\carryover"

; Stops the product's service and waits until it has stopped, so that it holds no data file open
; during BackupData; nothing to do when it is not installed or not running. sc.exe only asks for
; the stop, so the service manager is asked directly (System plug-in, advapi32).
!macro STOP_SERVICE un
Function ${un}StopService
  System::Call 'advapi32::OpenSCManagerW(p 0, p 0, i 1) p .r0'   ; SC_MANAGER_CONNECT
  System::Call 'advapi32::OpenServiceW(p r0, w "${SERVICE}", i 0x24) p .r1'   ; STOP, QUERY_STATUS
  ${If} $1 P<> 0
    System::Call '*(i, i, i, i, i, i, i) p .r2'   ; SERVICE_STATUS
    System::Call 'advapi32::ControlService(p r1, i 1, p r2)'   ; SERVICE_CONTROL_STOP
    StrCpy $3 0
    ${Do}
      System::Call 'advapi32::QueryServiceStatus(p r1, p r2)'
      System::Call '*$2(i, i .r4)'   ; dwCurrentState
      ${IfThen} $4 = 1 ${|} ${ExitDo} ${|}   ; SERVICE_STOPPED
      Sleep 250
      IntOp $3 $3 + 1
    ${LoopUntil} $3 >= 120
    System::Free $2
    System::Call 'advapi32::CloseServiceHandle(p r1)'
  ${EndIf}
  System::Call 'advapi32::CloseServiceHandle(p r0)'
FunctionEnd
!macroend
!insertmacro STOP_SERVICE ""
!insertmacro STOP_SERVICE "un."

; sc.exe returns once the service manager has started the service.
Function StartService
  nsExec::Exec '"$SYSDIR\sc.exe" start ${SERVICE}'
  Pop $1
FunctionEnd

Section "DAXO"
  ; carryover runs from the installer's scratch folder, which the upgrade never touches and which
  ; is gone when the installer exits.
  InitPluginsDir
  SetOutPath "$PLUGINSDIR"
  File "${CARRYOVER}\carryover.exe"
  ; carryover's event source: Event Viewer reads an event's description from the message file when
  ; it shows the event, long after this scratch folder is gone, so it is the system's generic one.
  ; Kept on removal, for the events already in the log.
  WriteRegExpandStr HKLM "${EVENT_SOURCE}" "EventMessageFile" "%SystemRoot%\System32\EventCreate.exe"
  WriteRegDWORD HKLM "${EVENT_SOURCE}" "TypesSupported" 7
  Call StopService   ; a file the service holds open cannot be copied
  ; A non-zero code means the data or ActiveDate is not saved: stop while the old installation
  ; is still whole. A carryover that cannot be started saved nothing either (3: both at risk).
  ClearErrors
  ExecWait '"$PLUGINSDIR\carryover.exe" BackupData ${CARRYOVER_SETTINGS}' $0
  ${If} ${Errors}
    StrCpy $0 3
  ${EndIf}
  IntOp $1 $0 & 7   ; 8 alone: saved, and an older copy kept aside
  IntCmp $1 0 saved
  DetailPrint "carryover BackupData: exit code $0"
  MessageBox MB_ICONSTOP "The DAXO data could not be saved (carryover exit code $0). Nothing has been changed. See $WINDIR\Logs\NORVAKE\carryover.log." /SD IDOK
  Call StartService   ; the old product goes on as it was
  IntOp $0 $0 + ${DATA_NOT_SAVED}
  SetErrorLevel $0   ; Abort keeps it
  Abort
saved:
  IntCmp $0 0 carried
  DetailPrint "carryover BackupData: exit code $0"
  MessageBox MB_ICONINFORMATION "The DAXO data was saved. An older copy of it was kept aside for you or your administrator to compare (see $WINDIR\Logs\NORVAKE\carryover.log)." /SD IDOK
carried:

  ; The upgrade proper. The tests build the sample with SIMULATE_UPGRADE, which replaces the
  ; install folder, data folder and all, and empties ActiveDate, as an upgrade that carryover
  ; must survive may do; your own installer leaves that out.
!ifdef SIMULATE_UPGRADE
  SetOutPath "$TEMP"
  RMDir /r "$INSTDIR"
!endif
  SetOutPath "$INSTDIR"
  File /r "${PAYLOAD}\*"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  ; Fails harmlessly (1073) where the service is installed already.
  nsExec::Exec '"$SYSDIR\sc.exe" create ${SERVICE} binPath= "\"$INSTDIR\daxo-service.exe\"" start= auto'
  Pop $1
!ifdef SIMULATE_UPGRADE
  SetRegView 64
  WriteRegStr HKLM "SOFTWARE\NORVAKE\DAXO" "ActiveDate" ""
!endif

  ; A kept backup is safe where it is, and the next RestoreData tries again: report, go on.
  ExecWait '"$PLUGINSDIR\carryover.exe" RestoreData ${CARRYOVER_SETTINGS}' $0
  DetailPrint "carryover RestoreData: exit code $0"
  IntOp $1 $0 & 8
  ${If} $1 <> 0
    MessageBox MB_ICONINFORMATION "The DAXO data was restored. A data folder made during the installation was kept aside beside it (see $WINDIR\Logs\NORVAKE\carryover.log)." /SD IDOK
  ${EndIf}
  ; Only now: the service makes a data folder when it finds none, with a file held open in it,
  ; and the restore could not set that folder aside: it would keep the backup.
  Call StartService
  SetOutPath "$TEMP"
SectionEnd

; Removal takes the product's files and its service, and leaves what holds the user's data: the
; data folder, a folder inside $INSTDIR that the product made (Delete with a wildcard takes files
; only, and RMDir without /r only an empty folder); ActiveDate and ZivIdoPath, which the product
; wrote; and what carryover made: a backup it kept in C:\ProgramData\<serial>, folders kept aside
; beside it, and its key HKLM\SOFTWARE\NORVAKE\CreateKey. A reinstallation finds the data folder
; and ActiveDate where they were and carries them across as an upgrade does.
Section "Uninstall"
  Call un.StopService   ; its exe cannot be deleted while it runs
  nsExec::Exec '"$SYSDIR\sc.exe" delete ${SERVICE}'
  Pop $1
  Delete "$INSTDIR\*.*"
  RMDir "$INSTDIR"
  DetailPrint "Kept: the DAXO data folder in $INSTDIR, ActiveDate, and carryover's backups in C:\ProgramData"
SectionEnd
