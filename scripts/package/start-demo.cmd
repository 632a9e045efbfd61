@echo off
rem Starts the gateway with the demo page of the web folder beside this file and opens the
rem default browser on it: the page connects to the gateway by itself. Ctrl+C stops it.
cd /d "%~dp0"
VESKAR_Network_Gateway_Win64.exe --web web --open %*
if errorlevel 1 pause
