; A sample upgrade of the DAXO product that carries its data across with carryover, for Inno
; Setup 6 (6.3 and later: the x64compatible architecture):
;   ISCC /DCarryover=<folder with carryover.exe> /DPayload=<product files, daxo-service.exe
;        among them> /DVersion=<x.y.z> /O<output folder> /F<output name> daxo.iss
; Setup is a 32-bit program that installs in 64-bit mode: {commonpf64} and HKLM64 name the
; 64-bit Program Files and registry view, the ones carryover, a 64-bit program, reads.
;
; carryover looks for the data folder in C:\Program Files\NORVAKE\DAXO\<serial> only, so Setup has
; no directory page, does not take the folder of an earlier installation, and refuses /DIR= with
; another folder: installed elsewhere, the product would start on a data folder of defaults while
; carryover restored the customer's where the product no longer looks.
;
; Setup's exit code: 0 done; 7 stopped before anything changed (BackupData did not save the data,
; or /DIR= named another folder: the message, in the log with /LOG, says which); DATA_NOT_RESTORED
; below; Inno Setup's own codes otherwise (1 Setup could not start, 2 cancelled before the
; installation, 5 cancelled or failed during it, its changes undone). A deployment tool tells
; them apart.
;
; carryover's exit codes are acted on exactly: each code it documents takes its course, and any
; other (a crash status such as 0xC0000005, 1 from a run ended from outside, anything above its
; bits) is taken as a run that did not finish, which Setup never passes over.
#ifndef Version
  #define Version "1.0.0"
#endif

[Setup]
AppId={{5C2E7B40-9A1D-4E3F-8B62-D07A4C19E5F3}
AppName=DAXO
AppVersion={#Version}
AppPublisher=NORVAKE
DefaultDirName={commonpf64}\NORVAKE\DAXO
DisableDirPage=yes
UsePreviousAppDir=no
DisableProgramGroupPage=yes
ArchitecturesAllowed=x64compatible
ArchitecturesInstallIn64BitMode=x64compatible
; Both runs need administrator rights: without them ActiveDate cannot be saved.
PrivilegesRequired=admin
; The service is stopped by the code below, and waited for; Setup's own closing of applications
; through the Restart Manager would not wait for it.
CloseApplications=no
OutputBaseFilename=daxo-setup
SetupLogging=yes

[Files]
; carryover runs from Setup's temporary folder, which the upgrade never touches and which is gone
; when Setup exits; a copy stays with the product for the administrator who has to run
; RestoreData by hand.
Source: "{#Carryover}\carryover.exe"; Flags: dontcopy
Source: "{#Carryover}\carryover.exe"; DestDir: "{app}"; Flags: ignoreversion
Source: "{#Payload}\*"; DestDir: "{app}"; Flags: ignoreversion recursesubdirs

[Registry]
; carryover's event source: Event Viewer reads an event's description from the message file when
; it shows the event, long after Setup's temporary folder is gone, so it is the system's generic
; one. Kept on removal (no uninsdelete flag), for the events already in the log.
Root: HKLM64; Subkey: "SYSTEM\CurrentControlSet\Services\EventLog\Application\carryover"; ValueType: expandsz; ValueName: "EventMessageFile"; ValueData: "%SystemRoot%\System32\EventCreate.exe"
Root: HKLM64; Subkey: "SYSTEM\CurrentControlSet\Services\EventLog\Application\carryover"; ValueType: dword; ValueName: "TypesSupported"; ValueData: "7"
#ifdef SIMULATE_UPGRADE
; The tests build the sample with SIMULATE_UPGRADE, which replaces the install folder, data
; folder and all, and empties ActiveDate, as an upgrade that carryover must survive may do; your
; own installer leaves that out.
Root: HKLM64; Subkey: "SOFTWARE\NORVAKE\DAXO"; ValueType: string; ValueName: "ActiveDate"; ValueData: ""

[InstallDelete]
Type: filesandordirs; Name: "{app}"
#endif

[Code]
const
  // carryover's settings: a result code, and every step of both runs appended to a log under
  // the Windows folder. On the command line, so that no settings file needs to travel beside it.
  CarryoverSettings = ' /ExitCode=1 /Level=3 /Destination=3 /TimeDateFormat=2 /Utf8=1' +
                      ' /LogFile=%SystemRoot%\Logs\NORVAKE\carryover.log';
  ServiceName = 'DaxoService';
  // Setup's exit code where RestoreData did not put the data folder back (16), or did not
  // finish: the backup is kept, and the service was left stopped so that it does not start on
  // defaults. See the message below.
  DATA_NOT_RESTORED = 120;
  // carryover's result bits under /ExitCode=1: 1 the data folder, 2 ActiveDate, 4 a switch not
  // understood, 8 a copy kept aside; RestoreData adds NOT_RESTORED where the data folder was not
  // restored and the backup is kept. BackupData's codes stop at 15, RestoreData's at 31.
  NOT_RESTORED = 16;
  KEPT_ASIDE = 8;
  LAST_BACKUP_CODE = 15;
  LAST_RESTORE_CODE = 31;
  NOT_STARTED = -1; // RunCarryover's code for a carryover that could not be started
  SC_MANAGER_CONNECT = 1;
  SERVICE_QUERY_STATUS = 4;
  SERVICE_STOP = $20;
  SERVICE_CONTROL_STOP = 1;
  SERVICE_STOPPED = 1;

type
  TServiceStatus = record
    ServiceType, CurrentState, ControlsAccepted, Win32ExitCode, ServiceSpecificExitCode,
      CheckPoint, WaitHint: Cardinal;
  end;

function OpenSCManager(Machine, Database: String; Access: Cardinal): THandle;
  external 'OpenSCManagerW@advapi32.dll stdcall';
function OpenService(Manager: THandle; Name: String; Access: Cardinal): THandle;
  external 'OpenServiceW@advapi32.dll stdcall';
function ControlService(Service: THandle; Control: Cardinal; var Status: TServiceStatus): Boolean;
  external 'ControlService@advapi32.dll stdcall';
function QueryServiceStatus(Service: THandle; var Status: TServiceStatus): Boolean;
  external 'QueryServiceStatus@advapi32.dll stdcall';
function CloseServiceHandle(Handle: THandle): Boolean;
  external 'CloseServiceHandle@advapi32.dll stdcall';

var
  BackupRan: Boolean;    // BackupData has started: from then on a failure needs a RestoreData
  Installed: Boolean;    // the new files are in place
  NotRestored: Boolean;  // the data folder is not back: Setup exits with DATA_NOT_RESTORED
  Carryover: String;     // the copy of carryover that runs

function LogFile: String;
begin
  Result := ExpandConstant('{win}\Logs\NORVAKE\carryover.log');
end;

function RunCarryover(const Command: String): Integer;
begin
  if not Exec(Carryover, Command + CarryoverSettings, '', SW_HIDE, ewWaitUntilTerminated,
              Result) then
    Result := NOT_STARTED;
  Log('carryover ' + Command + ': exit code ' + IntToStr(Result));
end;

function Sc(const Params: String): Integer;
begin
  if not Exec(ExpandConstant('{sys}\sc.exe'), Params, '', SW_HIDE, ewWaitUntilTerminated,
              Result) then
    Result := -1;
end;

// Stops the product's service and waits until it has stopped, so that it holds no data file open
// during BackupData; nothing to do when it is not installed or not running. sc.exe only asks for
// the stop, so the service manager is asked directly.
procedure StopService;
var
  Manager, Service: THandle;
  Status: TServiceStatus;
  I: Integer;
begin
  Manager := OpenSCManager('', 'ServicesActive', SC_MANAGER_CONNECT);
  if Manager = 0 then
    Exit;
  Service := OpenService(Manager, ServiceName, SERVICE_STOP or SERVICE_QUERY_STATUS);
  if Service <> 0 then
  begin
    ControlService(Service, SERVICE_CONTROL_STOP, Status);
    for I := 1 to 120 do
    begin
      if QueryServiceStatus(Service, Status) and (Status.CurrentState = SERVICE_STOPPED) then
        Break;
      Sleep(250);
    end;
    CloseServiceHandle(Service);
  end;
  CloseServiceHandle(Manager);
end;

// sc.exe returns once the service manager has started the service.
procedure StartService;
begin
  Sc('start ' + ServiceName);
end;

// The data folder as carryover finds it: <install folder>\<serial>, the serial being the last
// element of the product's ZivIdoPath once every "\Zivido" is taken out (in that exact case);
// '' where the product names none.
function DataFolder: String;
begin
  Result := '';
  if RegQueryStringValue(HKLM64, 'SOFTWARE\NORVAKE\DAXO', 'ZivIdoPath', Result) then
  begin
    StringChangeEx(Result, '\Zivido', '', True);
    Result := ExtractFileName(Result);
  end;
  if Result <> '' then
    Result := ExpandConstant('{app}\') + Result;
end;

function BackupFolder: String;
begin
  Result := ExtractFileName(DataFolder);
  Result := ExpandConstant('{commonappdata}\') + Result;
end;

function Described(Code: Integer): String;
begin
  if Code = NOT_STARTED then
    Result := 'not started'
  else
    Result := Format('%d (0x%.8x)', [Code, Code]);
end;

// The copy of carryover that the message names for the administrator, put in place where the
// installation did not get so far or Setup's own rollback took it away.
procedure KeepCarryoverForTheAdministrator;
begin
  if not FileExists(ExpandConstant('{app}\carryover.exe')) then
  begin
    ForceDirectories(ExpandConstant('{app}'));
    FileCopy(Carryover, ExpandConstant('{app}\carryover.exe'), True);
  end;
end;

// Runs RestoreData with the switches given ('' or '/Rollback') and starts the service, unless no
// data folder holds the customer's data: the service would then make a data folder of defaults
// and run the product on it, and the next RestoreData would find that folder in the way. That is
// the case when carryover says so (16 in its code), when it did not finish (not started, a code
// it never gives), and when it reports a data folder it left in place (1 without 16) where there
// is none: 1 is also what a run ended from outside returns. Any other code leaves the data in
// place (a copy kept aside, something for an administrator to look at in the log): Setup goes
// on. /Move=1: the backup, on the data folder's volume, is renamed into place rather than copied
// back and deleted, so the restore needs no second copy's space and takes no longer for more
// data; carryover copies it back where it cannot move it.
procedure RestoreData(const Switches: String);
var
  Code: Integer;
  Failure, Folder: String;
begin
  Folder := DataFolder;
  Code := RunCarryover('RestoreData ' + Switches + ' /Move=1');
  Failure := '';
  if Code = NOT_STARTED then
    Failure := 'carryover could not be started'
  else if (Code < 0) or (Code > LAST_RESTORE_CODE) then
    Failure := 'carryover did not finish'
  else if (Code and NOT_RESTORED) <> 0 then
    Failure := 'the data could not be put back'
  else if ((Code and 1) <> 0) and (Folder <> '') and not DirExists(Folder) then
    Failure := 'carryover did not finish';
  if Failure <> '' then
  begin
    NotRestored := True;
    KeepCarryoverForTheAdministrator;
    if Installed then
      Failure := 'The new DAXO is installed, but ' + Failure
    else
      Failure := 'The installation of DAXO failed, and ' + Failure;
    SuppressibleMsgBox(Failure + ' (carryover exit code ' + Described(Code) + '). The saved ' +
      'copy of the data is kept in ' + BackupFolder + ', and the DAXO service was not started ' +
      'so that it does not run without your data.'#13#10#13#10'See ' + LogFile + '. Once the ' +
      'cause is fixed, run "' + ExpandConstant('{app}\carryover.exe') + '" RestoreData from a ' +
      'command prompt opened as administrator, then start the DAXO service (sc start ' +
      ServiceName + ').', mbCriticalError, MB_OK, IDOK);
  end
  else
  begin
    if (Code and KEPT_ASIDE) <> 0 then
      SuppressibleMsgBox('The DAXO data was restored. A data folder made during the ' +
        'installation was kept aside in ' + ExpandConstant('{commonappdata}') + ' (see ' +
        LogFile + ').', mbInformation, MB_OK, IDOK);
    StartService;
  end;
end;

// Runs before Setup touches any file: [InstallDelete], [Files] and [Registry] come later. A
// non-empty text stops Setup at its "Preparing to Install" page with that text (exit code 7).
function PrepareToInstall(var NeedsRestart: Boolean): String;
var
  Code: Integer;
begin
  Result := '';
  if CompareText(ExpandConstant('{app}'), ExpandConstant('{commonpf64}\NORVAKE\DAXO')) <> 0 then
  begin
    Result := 'DAXO installs only in ' + ExpandConstant('{commonpf64}\NORVAKE\DAXO') + ', where ' +
      'it keeps its data; not in ' + ExpandConstant('{app}') + '. Run Setup again without /DIR=.';
    Exit;
  end;
  ExtractTemporaryFile('carryover.exe');
  Carryover := ExpandConstant('{tmp}\carryover.exe');
  StopService; // a file the service holds open cannot be copied
  // 0: saved; 8: saved, and an older copy kept aside. Anything else means the data or
  // ActiveDate is not saved, whatever its bits (a crash status too): stop while the old
  // installation is still whole; DeinitializeSetup starts the old product again.
  BackupRan := True;
  Code := RunCarryover('BackupData');
  if Code = KEPT_ASIDE then
    SuppressibleMsgBox('The DAXO data was saved. An older copy of it was kept aside for you or ' +
      'your administrator to compare (see ' + LogFile + ').', mbInformation, MB_OK, IDOK)
  else if (Code >= 1) and (Code <= LAST_BACKUP_CODE) then
    Result := 'DAXO was not installed: the DAXO data could not be saved (carryover exit code ' +
      Described(Code) + '). Nothing has been changed; the data stays where it is. See ' +
      LogFile + '.'
  else if Code <> 0 then
    Result := 'DAXO was not installed: carryover did not finish (exit code ' + Described(Code) +
      '). Nothing has been changed; the data stays where it is. See ' + LogFile + '.';
end;

procedure CurStepChanged(CurStep: TSetupStep);
begin
  if CurStep = ssPostInstall then
  begin
    Installed := True;
    // Fails harmlessly (1073) where the service is installed already.
    Sc('create ' + ServiceName + ' binPath= "' + ExpandConstant('{app}\daxo-service.exe') +
       '" start= auto');
    // The service starts only now: one that starts before RestoreData makes a data folder of
    // defaults, with a file held open in it, and the restore could not set that folder aside.
    RestoreData('');
  end;
end;

// Setup's own rollback, when the installation fails or is cancelled once it has begun, undoes
// what this run of Setup did: it deletes the files and registry values it wrote and is done; it
// knows nothing of the install folder's deletion above, of files the old version left or of the
// data folder. Where BackupData has run and the installation did not get through, RestoreData
// puts the data folder back where it is missing (it never replaces a data folder that is there),
// then the service starts on it. /Rollback marks the run in the event log, so that it is not
// counted as an installation that went through.
procedure DeinitializeSetup;
begin
  if BackupRan and not Installed then
    RestoreData('/Rollback');
end;

function GetCustomSetupExitCode: Integer;
begin
  Result := 0;
  if NotRestored then
    Result := DATA_NOT_RESTORED;
end;

// Removal takes the product's files and its service, and leaves what holds the user's data: the
// data folder, which the product made (Setup removes only what it installed, and the install
// folder only when it is empty); ActiveDate and ZivIdoPath, which the product wrote; and what
// carryover made. A reinstallation finds them where they were and carries them across as an
// upgrade does.
procedure CurUninstallStepChanged(CurUninstallStep: TUninstallStep);
begin
  if CurUninstallStep = usUninstall then
  begin
    StopService; // its exe cannot be deleted while it runs
    Sc('delete ' + ServiceName);
  end;
end;
