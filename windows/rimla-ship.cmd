@echo off
rem rimla-ship.cmd NAME -- runs "rimla.exe ship" for the instance NAME, as
rem a scheduled task runs it: LOG, TARGET and options from NAME.conf, the
rem state in NAME.state, both in %RIMLA_SHIP_DIR% (default
rem %ProgramData%\rimla\ship).  A failure (exit status 1: the log gone, the
rem state not writable) is tried again after 5 seconds; a stop (0) and a bad
rem setting (2) end it with their status.
setlocal
if "%~1"=="" (echo usage: rimla-ship.cmd NAME 1>&2 & exit /b 2)
if "%RIMLA_SHIP_DIR%"=="" set "RIMLA_SHIP_DIR=%ProgramData%\rimla\ship"
:again
"%~dp0rimla.exe" ship --config "%RIMLA_SHIP_DIR%\%~1.conf" --state "%RIMLA_SHIP_DIR%\%~1.state"
set status=%errorlevel%
if not "%status%"=="1" exit /b %status%
ping -n 6 127.0.0.1 >nul
goto again
