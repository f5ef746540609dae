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
; The installer's exit code: 0 done; 1 cancelled; 2 stopped by the script, a product file that
; could not be written among the causes; DATA_NOT_SAVED + carryover's code, OTHER_FOLDER and
; DATA_NOT_RESTORED below. A deployment tool tells them apart.
;
; carryover's exit codes are acted on exactly: each code it documents takes its course, and any
; other (a crash status such as 0xC0000005, 1 from a run ended from outside, anything above its
; bits) is taken as a run that did not finish, which the installer never passes over.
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
; A product file that cannot be written (held open by a program of the old version) fails the
; installation rather than being skipped: a skipped file leaves the old one with the new data.
AllowSkipFiles off
Page instfiles

!include LogicLib.nsh
!include x64.nsh
!include FileFunc.nsh
!include WordFunc.nsh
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
; DATA_NOT_RESTORED: RestoreData did not put the data folder back (16), or did not finish: the
;   backup is kept, and the service was left stopped so that it does not start on defaults. See
;   the message below.
!define DATA_NOT_RESTORED 120
; OTHER_FOLDER: /D= named another folder; nothing was done.
!define OTHER_FOLDER 121
; carryover's result bits under /ExitCode=1: 1 the data folder, 2 ActiveDate, 4 a switch not
; understood, 8 a copy kept aside; RestoreData adds NOT_RESTORED where the data folder was not
; restored and the backup is kept. BackupData's codes stop at 15, RestoreData's at 31.
!define NOT_RESTORED 16
!define KEPT_ASIDE 8
!define LAST_BACKUP_CODE 15
!define LAST_RESTORE_CODE 31
!define EVENT_SOURCE "SYSTEM\CurrentControlSet\Services\EventLog\Application\carryover"

Var BackupRan   ; set once BackupData has started: from then on a failure needs a RestoreData
Var Installed   ; set once the new files are in place
Var DataFolder  ; the product's data folder, where carryover looks for it; "" where none is named
Var Backup      ; where carryover keeps its backup of it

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

; The data folder as carryover finds it: <install folder>\<serial>, the serial being the last
; element of the product's ZivIdoPath once every "\Zivido" is taken out (in that exact case);
; the backup in C:\ProgramData\<serial>.
Function FindDataFolder
  SetRegView 64
  ReadRegStr $DataFolder HKLM "SOFTWARE\NORVAKE\DAXO" "ZivIdoPath"
  ${WordReplaceS} "$DataFolder" "\Zivido" "" "+" $DataFolder
  ${GetFileName} "$DataFolder" $DataFolder
  StrCpy $Backup "C:\ProgramData"
  ${If} $DataFolder != ""
    StrCpy $Backup "C:\ProgramData\$DataFolder"
    StrCpy $DataFolder "$INSTDIR\$DataFolder"
  ${EndIf}
FunctionEnd

; The copy of carryover that the message names for the administrator, put in place when the
; installation did not get so far.
Function KeepCarryoverForTheAdministrator
  ${IfNot} ${FileExists} "$INSTDIR\carryover.exe"
    CreateDirectory "$INSTDIR"
    CopyFiles /SILENT "$PLUGINSDIR\carryover.exe" "$INSTDIR"
  ${EndIf}
FunctionEnd

; Runs RestoreData with the switches on the stack ("" or "/Rollback") and starts the service,
; unless no data folder holds the customer's data: the service would then make a data folder of
; defaults and run the product on it, and the next RestoreData would find that folder in the way.
; That is the case when carryover says so (16 in its code), when it did not finish (not started,
; a code it never gives), and when it reports a data folder it left in place (1 without 16) where
; there is none: 1 is also what a run ended from outside returns. Any other code leaves the data
; in place (a copy kept aside, something for an administrator to look at in the log): the
; installation goes on. /Move=1: the backup, on the data folder's volume, is renamed into place
; rather than copied back and deleted, so the restore needs no second copy's space and takes no
; longer for more data; carryover copies it back where it cannot move it.
Function RestoreData
  Exch $R0
  Push $R1
  Push $R2
  Call FindDataFolder
  ClearErrors
  ExecWait '"$PLUGINSDIR\carryover.exe" RestoreData $R0 /Move=1 ${CARRYOVER_SETTINGS}' $R1
  ${If} ${Errors}
    StrCpy $R1 "not started"
    StrCpy $R2 "carryover could not be started"
  ${ElseIf} $R1 < 0
  ${OrIf} $R1 > ${LAST_RESTORE_CODE}
    IntFmt $R1 "0x%08X" $R1
    StrCpy $R2 "carryover did not finish"
  ${Else}
    IntOp $R2 $R1 & ${NOT_RESTORED}
    ${If} $R2 <> 0
      StrCpy $R2 "the data could not be put back"
    ${Else}
      IntOp $R2 $R1 & 1
      ${If} $R2 <> 0
      ${AndIf} $DataFolder != ""
      ${AndIfNot} ${FileExists} "$DataFolder\*.*"
        StrCpy $R2 "carryover did not finish"
      ${Else}
        StrCpy $R2 ""
      ${EndIf}
    ${EndIf}
  ${EndIf}
  DetailPrint "carryover RestoreData $R0: exit code $R1"
  ${If} $R2 != ""
    Call KeepCarryoverForTheAdministrator
    ${If} $Installed = 1
      StrCpy $R0 "The new DAXO is installed, but $R2 (carryover exit code $R1)."
    ${Else}
      StrCpy $R0 "The installation of DAXO failed, and $R2 (carryover exit code $R1)."
    ${EndIf}
    MessageBox MB_ICONSTOP "$R0 The saved copy of the data is kept in $Backup, and the DAXO service was not started so that it does not run without your data.$\r$\n$\r$\nSee ${CARRYOVER_LOG}. Once the cause is fixed, run $\"$INSTDIR\carryover.exe$\" RestoreData from a command prompt opened as administrator, then start the DAXO service (sc start ${SERVICE})." /SD IDOK
    SetErrorLevel ${DATA_NOT_RESTORED}
  ${Else}
    IntOp $R2 $R1 & ${KEPT_ASIDE}
    ${If} $R2 <> 0
      MessageBox MB_ICONINFORMATION "The DAXO data was restored. A data folder made during the installation was kept aside in C:\ProgramData (see ${CARRYOVER_LOG})." /SD IDOK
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
  ${If} $0 = ${KEPT_ASIDE}
    MessageBox MB_ICONINFORMATION "The DAXO data was saved. An older copy of it was kept aside for you or your administrator to compare (see ${CARRYOVER_LOG})." /SD IDOK
  ${ElseIf} $0 <> 0
    ; carryover's own codes stop at 15; what is not one of them (a crash) counts as both at risk
    ${If} $0 < 1
    ${OrIf} $0 > ${LAST_BACKUP_CODE}
      IntFmt $1 "0x%08X" $0
      StrCpy $1 "carryover did not finish (exit code $1)"
      StrCpy $0 3
    ${Else}
      StrCpy $1 "the DAXO data could not be saved (carryover exit code $0)"
    ${EndIf}
    MessageBox MB_ICONSTOP "DAXO was not installed: $1. Nothing has been changed; the data stays where it is. See ${CARRYOVER_LOG}." /SD IDOK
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
  StrCpy $Installed 1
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
