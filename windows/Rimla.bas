Attribute VB_Name = "Rimla"
' Rimla.bas -- the 22 functions of Rimla.dll for Visual Basic 6 and 32-bit
' VBA hosts.  Add this module to the project as it is and put Rimla.dll
' beside the program (or the document's host) or on the PATH.
'
' Strings go ByVal As String: Visual Basic passes a pointer to a copy in the
' ANSI code page, which is what the DLL reads.  An output buffer is a
' String made long enough first (Space$(n)) and passed with that length;
' Visual Basic copies it back after the call, and the text ends at the
' first Chr$(0).  A dump takes the first element of a Byte array ByRef.
'
' Every function but five uses the standard calling convention that Declare
' expects.  RIMLA_GetID has no arguments, so its C convention makes no
' difference.  RIMLA_Write, RIMLA_Write2, RIMLA_Write3 and RIMLA_WriteHex are
' C functions with a variable argument list (a printf format): Visual Basic
' cannot call them correctly (error 49, bad DLL calling convention).  They
' are declared for completeness; call RIMLA_WriteVB, RIMLA_WriteVB2,
' RIMLA_WriteVB3 and RIMLA_WriteHexVB instead, which take the text as it
' stands.

' ---- PORDU_: delimited lines ----------------------------------------------
Public Const PORDU_OPT_MERGE As Long = 1

Public Declare Function PORDU_GetID Lib "Rimla.dll" Alias "_PORDU_GetID@0" () As Long
Public Declare Function PORDU_FreeID Lib "Rimla.dll" Alias "_PORDU_FreeID@4" (ByVal id As Long) As Long
Public Declare Function PORDU_GetErrorNo Lib "Rimla.dll" Alias "_PORDU_GetErrorNo@4" (ByVal id As Long) As Long
Public Declare Function PORDU_SetDelimiter Lib "Rimla.dll" Alias "_PORDU_SetDelimiter@8" (ByVal id As Long, ByVal delimiter As String) As Long
Public Declare Function PORDU_SetQuot Lib "Rimla.dll" Alias "_PORDU_SetQuot@8" (ByVal id As Long, ByVal quote As String) As Long
Public Declare Function PORDU_SetEscape Lib "Rimla.dll" Alias "_PORDU_SetEscape@8" (ByVal id As Long, ByVal escapeText As String) As Long
Public Declare Function PORDU_SetOption Lib "Rimla.dll" Alias "_PORDU_SetOption@12" (ByVal id As Long, ByVal optionFlags As Long, ByVal reserved As Long) As Long
Public Declare Function PORDU_GetFieldAsString Lib "Rimla.dll" Alias "_PORDU_GetFieldAsString@20" (ByVal id As Long, ByVal lineText As String, ByVal fieldIndex As Long, ByVal outBuffer As String, ByVal outSize As Long) As Long
Public Declare Function PORDU_GetFieldCount Lib "Rimla.dll" Alias "_PORDU_GetFieldCount@8" (ByVal id As Long, ByVal lineText As String) As Long
Public Declare Function PORDU_CreateLine Lib "Rimla.dll" Alias "_PORDU_CreateLine@20" (ByVal id As Long, ByVal appendField As Long, ByVal fieldText As String, ByVal lineBuffer As String, ByVal lineSize As Long) As Long

' ---- RIMLA_: ring log and hex dumps ---------------------------------------
Public Declare Function RIMLA_GetID Lib "Rimla.dll" Alias "RIMLA_GetID" () As Long
Public Declare Function RIMLA_FreeID Lib "Rimla.dll" Alias "RIMLA_FreeID" (ByVal id As Long) As Long
Public Declare Function RIMLA_Init Lib "Rimla.dll" Alias "RIMLA_Init" (ByVal id As Long, ByVal logPath As String, ByVal useLock As Long) As Long
Public Declare Function RIMLA_Write Lib "Rimla.dll" Alias "RIMLA_Write" (ByVal id As Long, ByVal formatText As String) As Long
Public Declare Function RIMLA_Write2 Lib "Rimla.dll" Alias "RIMLA_Write2" (ByVal id As Long, ByVal formatText As String) As Long
Public Declare Function RIMLA_Write3 Lib "Rimla.dll" Alias "RIMLA_Write3" (ByVal id As Long, ByVal formatText As String) As Long
Public Declare Function RIMLA_WriteHex Lib "Rimla.dll" Alias "RIMLA_WriteHex" (ByVal id As Long, ByRef address As Any, ByVal byteCount As Long, ByVal formatText As String) As Long
Public Declare Function RIMLA_GetErrorNo Lib "Rimla.dll" Alias "RIMLA_GetErrorNo" (ByVal id As Long) As Long
Public Declare Function RIMLA_WriteVB Lib "Rimla.dll" Alias "RIMLA_WriteVB" (ByVal id As Long, ByVal text As String) As Long
Public Declare Function RIMLA_WriteVB2 Lib "Rimla.dll" Alias "RIMLA_WriteVB2" (ByVal id As Long, ByVal text As String) As Long
Public Declare Function RIMLA_WriteVB3 Lib "Rimla.dll" Alias "RIMLA_WriteVB3" (ByVal id As Long, ByVal text As String) As Long
Public Declare Function RIMLA_WriteHexVB Lib "Rimla.dll" Alias "RIMLA_WriteHexVB" (ByVal id As Long, ByRef address As Any, ByVal byteCount As Long, ByVal title As String) As Long
