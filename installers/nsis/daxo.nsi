; A sample upgrade of the DAXO product that carries its data across with carryover.
;   makensis /DCARRYOVER=<folder with carryover.exe>
;            /DPAYLOAD=<product files, daxo-service.exe among them>
;            /DOUTFILE=<installer.exe> [/DTARGET=amd64-unicode] daxo.nsi
; The installer is a 32-bit Unicode program by default (x86-unicode): the stock NSIS distribution
; ships that stub, while the 64-bit one (amd64-unicode) comes only with some distributions (see
; installers/README.md); both build from this script. The product itself is 64-bit: the installer
; refuses 32-bit Windows, and every registry value it writes goes to the 64-bit view (SetRegView 64
; before each), the view carryover, a 64-bit program, reads. The file system needs nothing of the
; kind: $PROGRAMFILES64 names the 64-bit Program Files from a 32-bit installer too.
;
; carryover looks for the data folder in C:\Program Files\NORVAKE\DAXO\<serial> only, so the
; installer has no directory page and refuses /D= with any other folder: installed elsewhere, the
; product would start on a data folder of defaults while carryover restored the customer's where
; the product no longer looks.
;
; The installer's exit code: 0 done; 1 cancelled; 2 stopped by the script; DATA_NOT_SAVED +
; carryover's code, OTHER_FOLDER and DATA_NOT_RESTORED below. A deployment tool tells them apart.
Unicode true
!ifndef TARGET
  !define TARGET x86-unicode
!endif
Target ${TARGET}

Name "DAXO"
OutFile "${OUTFILE}"
!define PRODUCT_FOLDER "$PROGRAMFILES64\NORVAKE\DAXO"
InstallDir "${PRODUCT_FOLDER}"
; Both runs need administrator rights: without them ActiveDate cannot be saved.
RequestExecutionLevel admin
Page instfiles

!include LogicLib.nsh
!include x64.nsh
!define SERVICE DaxoService
; carryover's settings: a result code, and every step of both runs appended to a log under the
; Windows folder. On the command line, so that no settings file needs to travel beside it.
!define CARRYOVER_SETTINGS "/ExitCode=1 /Level=3 /Destination=3 /TimeDateFormat=2 /Utf8=1 /LogFile=%SystemRoot%\Logs\NORVAKE\carryover.log"
!define CARRYOVER_LOG "$WINDIR\Logs\NORVAKE\carryover.log"
; The installer's own exit codes, none of them 1 (cancelled by the user) or 2 (aborted by the
; script), so that a deployment tool can tell them apart:
; DATA_NOT_SAVED + carryover's code (101 to 115): BackupData could not save the data or ActiveDate;
;   the installation stopped before anything of the old one changed.
!define DATA_NOT_SAVED 100
; DATA_NOT_RESTORED: the new version is installed but its data is not: the backup is kept, and the
;   service was left stopped so that it does not start on defaults. See the message below.
!define DATA_NOT_RESTORED 120
; OTHER_FOLDER: /D= named another folder; nothing was done.
!define OTHER_FOLDER 121
; A RestoreData result bit: the data folder was not restored, the backup is kept.
!define NOT_RESTORED 16
!define EVENT_SOURCE "SYSTEM\CurrentControlSet\Services\EventLog\Application\carryover"

Var BackupRan   ; set once BackupData has started: from then on a failure needs a RestoreData

Function .onInit
  ${IfNot} ${RunningX64}
    MessageBox MB_ICONSTOP "DAXO needs 64-bit Windows." /SD IDOK
    Abort
  ${EndIf}
  ; StrCmp ignores case, as Windows does in a path.
  ${If} "$INSTDIR" != "${PRODUCT_FOLDER}"
  ${AndIf} "$INSTDIR" != "${PRODUCT_FOLDER}\"
    MessageBox MB_ICONSTOP "DAXO installs only in ${PRODUCT_FOLDER}, where it keeps its data; not in $INSTDIR. Run the installer again without /D=." /SD IDOK
    SetErrorLevel ${OTHER_FOLDER}
    Abort
  ${EndIf}
FunctionEnd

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

; Runs RestoreData with the switches on the stack ("" or "/Rollback") and starts the service,
; unless the data folder was not restored: the service would then make a data folder of defaults
; and run the product on it, and the next RestoreData would find that folder in the way. Any other
; code leaves the data in place (a copy kept aside, something for an administrator to look at in
; the log): the installation goes on. /Move=1: the backup, on the data folder's volume, is renamed
; into place rather than copied back and deleted, so the restore needs no second copy's space and
; takes no longer for more data; carryover copies it back where it cannot move it.
Function RestoreData
  Exch $R0
  Push $R1
  Push $R2
  ClearErrors
  ExecWait '"$PLUGINSDIR\carryover.exe" RestoreData $R0 /Move=1 ${CARRYOVER_SETTINGS}' $R1
  ${If} ${Errors}
    StrCpy $R1 "not started"
    StrCpy $R2 ${NOT_RESTORED}
  ${Else}
    IntOp $R2 $R1 & ${NOT_RESTORED}
  ${EndIf}
  DetailPrint "carryover RestoreData $R0: exit code $R1"
  ${If} $R2 <> 0
    MessageBox MB_ICONSTOP "The new DAXO is installed, but its data could not be put back (carryover exit code $R1). The saved copy is kept, and the DAXO service was not started so that it does not run without your data.$\r$\n$\r$\nSee ${CARRYOVER_LOG}. Once the cause is fixed, run $\"$INSTDIR\carryover.exe$\" RestoreData from a command prompt opened as administrator, then start the DAXO service (sc start ${SERVICE})." /SD IDOK
    SetErrorLevel ${DATA_NOT_RESTORED}
  ${Else}
    IntOp $R2 $R1 & 8
    ${If} $R2 <> 0
      MessageBox MB_ICONINFORMATION "The DAXO data was restored. A data folder made during the installation was kept aside under C:\ProgramData (see ${CARRYOVER_LOG})." /SD IDOK
    ${EndIf}
    Call StartService
  ${EndIf}
  Pop $R2
  Pop $R1
  Pop $R0
FunctionEnd

Section "DAXO"
  ; carryover runs from the installer's scratch folder, which the upgrade never touches and which
  ; is gone when the installer exits; a copy stays with the product for the administrator who
  ; has to run RestoreData by hand.
  InitPluginsDir
  SetOutPath "$PLUGINSDIR"
  File "${CARRYOVER}\carryover.exe"
  ; carryover's event source: Event Viewer reads an event's description from the message file when
  ; it shows the event, long after this scratch folder is gone, so it is the system's generic one.
  ; Kept on removal, for the events already in the log.
  SetRegView 64
  WriteRegExpandStr HKLM "${EVENT_SOURCE}" "EventMessageFile" "%SystemRoot%\System32\EventCreate.exe"
  WriteRegDWORD HKLM "${EVENT_SOURCE}" "TypesSupported" 7
  Call StopService   ; a file the service holds open cannot be copied
  ; 0: saved; 8: saved, and an older copy kept aside. Anything else means the data or ActiveDate
  ; is not saved, whatever its bits (a crash status too): stop while the old installation is still
  ; whole. A carryover that cannot be started saved nothing either (3: both at risk).
  StrCpy $BackupRan 1
  ClearErrors
  ExecWait '"$PLUGINSDIR\carryover.exe" BackupData ${CARRYOVER_SETTINGS}' $0
  ${If} ${Errors}
    StrCpy $0 3
  ${EndIf}
  DetailPrint "carryover BackupData: exit code $0"
  ${If} $0 = 8
    MessageBox MB_ICONINFORMATION "The DAXO data was saved. An older copy of it was kept aside for you or your administrator to compare (see ${CARRYOVER_LOG})." /SD IDOK
  ${ElseIf} $0 <> 0
    MessageBox MB_ICONSTOP "The DAXO data could not be saved (carryover exit code $0). Nothing has been changed. See ${CARRYOVER_LOG}." /SD IDOK
    ; carryover's own codes stop at 15; what is not one of them (a crash) counts as both at risk
    ${If} $0 < 1
    ${OrIf} $0 > 15
      StrCpy $0 3
    ${EndIf}
    IntOp $0 $0 + ${DATA_NOT_SAVED}
    SetErrorLevel $0   ; Abort keeps it; .onInstFailed starts the old product again
    Abort
  ${EndIf}

  ; The upgrade proper. The tests build the sample with SIMULATE_UPGRADE, which replaces the
  ; install folder, data folder and all, and empties ActiveDate, as an upgrade that carryover
  ; must survive may do; your own installer leaves that out.
!ifdef SIMULATE_UPGRADE
  SetOutPath "$TEMP"
  RMDir /r "$INSTDIR"
!endif
  SetOutPath "$INSTDIR"
  File /r "${PAYLOAD}\*"
  File "${CARRYOVER}\carryover.exe"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  ; Fails harmlessly (1073) where the service is installed already.
  nsExec::Exec '"$SYSDIR\sc.exe" create ${SERVICE} binPath= "\"$INSTDIR\daxo-service.exe\"" start= auto'
  Pop $1
!ifdef SIMULATE_UPGRADE
  SetRegView 64
  WriteRegStr HKLM "SOFTWARE\NORVAKE\DAXO" "ActiveDate" ""
!endif

  ; The service starts only now: one that starts before RestoreData makes a data folder of
  ; defaults, with a file held open in it, and the restore could not set that folder aside.
  Push ""
  Call RestoreData
  SetOutPath "$TEMP"
SectionEnd

; An Abort or a file that could not be written once BackupData has run: the data folder may be
; gone with the old install folder. RestoreData puts it back where it is missing (it never
; replaces a data folder that is there), then the service starts on it. /Rollback marks the run
; in the event log, so that it is not counted as an installation that went through.
Function .onInstFailed
  ${If} $BackupRan = 1
    Push "/Rollback"
    Call RestoreData
  ${EndIf}
  SetOutPath "$TEMP"
FunctionEnd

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
