/*
 * Builds a plain-text error by handing the new implementation's reference to the base handle.
 */
#include "errors/XTOOErrMsg.h"

#include "errors/XTOOErrMsgImp.h"

XTOOErrMsg::XTOOErrMsg(const char* pszText) : XTOOError(XTOOErrMsgImp::Create(pszText)) {}
