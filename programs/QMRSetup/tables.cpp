/*
 * Holds the setup's constant data: names of files to install or delete, texts in English and
 * Korean, and the progress dialog's layout. kMessages and kProgress carry no text themselves; they
 * turn a message code or a step number into a text id, and Text turns that id into a string in the
 * chosen language. An id used in either map therefore needs a row in kStrings, apart from the 0
 * that stands for no change. The array sizes are fixed in the header, so adding or dropping a row
 * means changing the size there too.
 */
#include "tables.h"

#include <plat/user.h>

namespace qmrsetup {

// The rows must number exactly kInstallCount, here 42. One row too many does not compile, but one
// too few compiles and leaves a null pointer at the end, which a loop bounded by the count would
// reach. The table mixes libraries with a bitmap and two manifests, so code that walks it can't
// assume a module in each row.
const std::array<const char*, kInstallCount> kInstallTable = {
    "NimbraUtil_QM.dll",          "NimbraUI_QM.dll",         "NimbraSSL_QM.dll",       "NimbraCertMng_QM.dll",
    "QVSmartCard_QM.dll",         "NimbraCS_QM.dll",         "NimbraCMP_QM.dll",       "qvUACWrapper_QM.dll",
    "OskelPKIX_QM.dll",           "nsldap32v50.dll",         "Tabrin.dll",             "TabrinControl.dll",
    "QMRUI.dll",                  "topimg.bmp",              "Brenmoor.TarvokVLM.manifest", "TarvokASN_v20.dll",
    "TarvokCodec_v20.dll",        "TarvokCRL_v20.dll",       "TarvokCrypto_v20.dll",   "TarvokCSP_v20.dll",
    "TarvokIO_v20.dll",           "TarvokLDAP_v20.dll",      "TarvokOCSP_v20.dll",     "TarvokPKC_v20.dll",
    "TarvokPKCS5_v20.dll",        "TarvokPKCS7_v20.dll",     "TarvokPKCS8_v20.dll",    "TarvokPKCS12_v20.dll",
    "TarvokPVD_v20.dll",          "TarvokTSP_v20.dll",       "TarvokCTL_v20.dll",      "TarvokST_v20.dll",
    "TarvokCMP_v20.dll",          "QMRLib.dll",              "QMRCtrl.dll",            "npQMRplugin.dll",
    "NimbraLangEN_QM.dll",        "NimbraLangKR_QM.dll",     "QMRCtrl_Type1.dll",      "Microsoft.VC80.CRT.manifest",
    "msvcp80.dll",                "msvcr80.dll",
};

// TarvokCMP_QN.dll stands here twice and both rows count toward the 21, so a walk over the table
// meets a name it has already handled and must accept that the file is gone by then.
const std::array<const char*, kOldToolkitCount> kOldToolkitTable = {
    "TarvokASN_QN.dll",   "TarvokCMP_QN.dll",    "TarvokCodec_QN.dll", "TarvokCRL_QN.dll",  "TarvokCrypto_QN.dll",
    "TarvokCSP_QN.dll",   "TarvokIO_QN.dll",     "TarvokLDAP_QN.dll",  "TarvokOCSP_QN.dll", "TarvokPKC_QN.dll",
    "TarvokPKCS5_QN.dll", "TarvokPKCS7_QN.dll",  "TarvokPKCS8_QN.dll", "TarvokPKCS12_QN.dll", "TarvokPVD_QN.dll",
    "TarvokTSP_QN.dll",   "TarvokCTL_QN.dll",    "TarvokST_QN.dll",    "TarvokCMP_QN.dll",  "NimbraLangEN.dll",
    "NimbraLangKR.dll",
};

// None of these names occurs in kInstallTable: the install brings nsldap32v50.dll and the VC80
// runtime, while these are nsldap32v11.dll and the VC90 one. Keep the two lists apart, or deleting
// by this one would remove a current file.
const std::array<const char*, 5> kFurtherOldFiles = {"nsldap32v11.dll", "OskelPKIX2.dll", "Microsoft.VC90.CRT.manifest",
                                                     "msvcp90.dll", "msvcr90.dll"};

// The first edition's engine, dialog and viewer libraries.
const std::array<const char*, 6> kFirstEditionFiles = {"QMJSMIME.dll", "QMJSMIME2.dll", "QMJUI.dll",
                                                       "QMJUI2.dll",   "QMJViewer.dll", "QMJViewerCtrl.dll"};

namespace {

// The system has no English text for 132 (codes 11 and 100); this is ours.
constexpr const char* kEnglish132 =
    "The registry could not be set up for the program because of its access rights.\n"
    "Check the registry and install again.";

}  // namespace

// Ids run from 100 to 132 without a gap, which gives the 33 rows. Text searches by id, so the
// order of rows doesn't matter to it, but an id must stay unique because the first match wins. The
// strings are UTF-8, so this source has to be saved as UTF-8 as well.
const std::array<StringRow, 33> kStrings = {{
    {100, "Uninstalling TarvokVelmoraII...\n\nWe strongly recommand you terminate web browser, OutLook Express, OutLook and netscape Communicator to complete.\n\nWould you continue uninstalling?",
     "TarvokVelmoraⓘ 를 제거합니다.\n\n프로그램을 완전하게 제거하려면 사용하고 계시는 웹 브라우저나 \n\nOutLook Express, OutLook, netscape Communicator 을 종료하고 프로그램을 제거하시길 권장합니다.\n\n계속하시겠습니까?"},
    {101, "Generate the install directory for  TarvokVelmoraII.",
     "TarvokVelmoraⓘ 을 설치할 디렉토리를 생성중입니다."},
    {102, "Copying execution fils and library files...",
     "실행파일과 라이브러리를 복사하고 있습니다."},
    {103, "Installing Plug-ins...",
     "플러그인을 설치중입니다."},
    {104, "Installing resources...",
     "리소스들을 설치중입니다."},
    {105, "Registering control...",
     "컨트롤을 등록중입니다."},
    {106, "Register data for uninstalling.",
     "레지스트리에 설치제거 정보를 등록합니다."},
    {107, "Copying the CA Certificates.",
     "인증기관 인증서를 복사하고 있습니다."},
    {108, "Installing has been completed.",
     "설치가 완료되었습니다."},
    {109, "Preparing for uninstalling TarvokVelmoraII...",
     "TarvokVelmoraⓘ 설치 제거를 준비합니다."},
    {110, "Delete control registered.",
     "등록된 컨트롤을 레지스트리에서 제거 합니다."},
    {111, "Delete data registered.",
     "레지스트리에서 등록된 데이타를 제거합니다."},
    {112, "Uninstall plug-ins.",
     "플러그 인을 제거합니다."},
    {113, "Uninstalling TarvokVelmoraII...",
     "설치 제거를 하고 있습니다."},
    {114, "Unregister data for Uninstalling.",
     "설치제거 정보를 레지스트리에서 제거합니다."},
    {115, "Deleting the CA Certificates...",
     "인증기관 인증서를 제거합니다."},
    {116, "Compete to uninstall TarvokVelmoraII.",
     "TarvokVelmoraⓘ 이 시스템에서 제거되었습니다."},
    {117, "TarvokVelmoraII is only for Windows\n\nInstallation is canceled.",
     "이 프로그램은 윈도우즈 환경에서만 동작합니다.\n\n설치가 취소되었습니다."},
    {118, "Not found <Program Files> directory for Installing. \n\nInstallation is canceled.",
     "프로그램을 설치하기 위한 <Program Files> 디렉토리를 찾을 수 없습니다. \n\n설치가 취소되었습니다."},
    {119, "Fail to generate <Brenmoor> directory for installing.\n\nInstallation is canceled.",
     "프로그램을 설치하기 위한 <Brenmoor> 디렉토리 생성이 실패했습니다. \n\n설치가 취소되었습니다."},
    {120, "Fail to generate <TarvokVelmora> directory for Installing.\n\nInstallation is canceled.",
     "프로그램을 설치하기 위한 <TarvokVelmora> 디렉토리 생성이 실패했습니다. \n\n설치가 취소되었습니다."},
    {121, "Fail to generate <conf> directory for Installing. \n\nInstallation is canceled.",
     "프로그램을 설치하기 위한 <conf> 디렉토리 생성이 실패했습니다. \n\n설치가 취소되었습니다."},
    {122, "Fail to generate <log> directory for Installing.\n\nInstallation is canceled.",
     "프로그램을 설치하기 위한 <log> 디렉토리 생성이 실패했습니다. \n\n설치가 취소되었습니다."},
    {123, "Fail to generate <default> directory for Installing.\n\nInstallation is canceled.",
     "프로그램을 설치하기 위한 <default> 디렉토리 생성이 실패했습니다. \n\n설치가 취소되었습니다."},
    {124, "Fail to register data for for Installing.\n\nInstallation is canceled.",
     "프로그램이 동작하기 위한 정보를 레지스트리에 등록하는데 실패했습니다.\n\n설치가 취소되었습니다."},
    {125, "Fail to register control for Installing.\n\nInstallation is canceled.",
     "컨트롤을 레지스트리에 등록하는데 실패했습니다.\n\n설치가 취소되었습니다."},
    {126, "Unable to register data for uninstalling.\n\nBut It does not influence for using TarvokVelmoraII \n\nContinue?",
     "프로그램 삭제 정보를 레지스트리에 등록할 수 없습니다.\n\n프로그램 사용에는 아무런 문제가 발생하지 않습니다.\n\n설치를 계속하시겠습니까?"},
    {127, "Fail to gernerate <CertStorage>directory\n\nInstallation is canceled.",
     "프로그램을 설치하기 위한 <CertStorage> 디렉토리 생성이 실패했습니다. \n\n설치가 취소되었습니다."},
    {128, "Fail to copy files for installation.\n\nInstallation is canceled.",
     "프로그램을 설치하기 위한 파일 복사가 실패했습니다. \n\n설치가 취소되었습니다."},
    {129, "Fail to copy files under installation.\n\nIf you want to continue to install program, please shut down web browser and OutLook Express/OutLook in use.\n\nthen press 'OK' button.\n\nor if you want to quit, press 'Cancel' button.",
     "프로그램을 설치하는 중 파일 복사가 실패했습니다. \n\n설치를 계속 하시려면 사용중인 웹 브라우저/OutLook Express/OutLook을 모두 닫고 \n\n'확인' 버튼을 누르십시오.\n\n설치를 취소 하시려면 '취소' 버튼을 누르십시오."},
    {130, "Files needed to install are not found  for instal.\n\nCan't install TarvokVelmoraII.",
     "TarvokVelmoraⓘ 설치에 필요한 파일들이 없습니다.\n\n프로그램을 설치 할 수 없습니다."},
    {131, "Unable to delete files in use.\n\nDelete then manually.",
     "TarvokVelmoraⓘ 에서 사용중인 파일을 삭제하지 못했습니다.\n\n삭제되지 않은 파일들은 수동으로 삭제하십시오."},
    {132, kEnglish132,
     "레지스트리 설정 권한에 문제가 있어 프로그램을 설치하지 못했습니다.\n레지스트리 확인후 다시 설치해 주시기 바랍니다."},

}};

// Codes and text ids are separate number ranges that overlap: code 100 leads to text 132, not to
// text 100, which is the question asked before uninstalling. Codes have gaps, such as 8 and 13, so
// a search here can end without a row. Code 20 leads to 129, the text that offers OK to go on and
// Cancel to quit.
const std::array<MessageRow, 18> kMessages = {{
    {1, 117},  {2, 118},  {3, 119},  {4, 120},  {5, 121},  {6, 122},  {7, 123},  {9, 124},  {10, 125},
    {11, 132}, {100, 132}, {12, 127}, {15, 128}, {20, 129}, {22, 130}, {30, 108}, {54, 131}, {55, 116},
}};

// Both directions share the step numbers: step 8 shows 106 when installing and 114 when
// uninstalling. The 0 in step 6 has to be tested before calling Text, which has no such id and
// would answer null; the text of step 5, 104, then stays on screen.
const std::array<ProgressRow, 10> kProgress = {{
    {1, 101, 109}, {2, 102, 110}, {3, 103, 111}, {4, 103, 112}, {5, 104, 113},
    {6, 0, 113},   {7, 105, 113}, {8, 106, 114}, {9, 107, 115}, {10, 108, 116},
}};

// Returns a pointer to a string literal, valid for the whole run and not to be freed. Text(108,
// false) walks to the row for 108 and gives "Installing has been completed."
const char* Text(UINT id, bool korean) {
  for (const StringRow& r : kStrings)
    if (r.id == id) return korean ? r.korean : r.english;
  // Reached for an id without a row, 0 included, so a caller with an unchecked id must test for
  // null.
  return nullptr;
}

namespace {

using plat::ui::DialogControl;
using plat::ui::DialogTemplate;

// The controls stack without overlap in a dialog 94 high: the picture covers 7 to 51, the step
// text 59 to 76 and the bar 78 to 85. Making one taller means moving those below it.
const DialogControl kProgressControls[] = {
    {"STATIC", "", kStepText, SS_LEFT, 7, 59, 226, 17},
    {"msctls_progress32", "Progress1", kProgressBar, 0, 7, 78, 226, 7},
    {"STATIC", "", kPicture, SS_BITMAP, 7, 7, 226, 44, 0, true},
};
// DS_CENTER places the dialog, so the 0, 0 position has no effect. Without WS_SYSMENU the caption
// has no close button.
const DialogTemplate kProgressTemplate = {
    kProgressDialog, "", WS_POPUP | WS_VISIBLE | WS_CAPTION | DS_MODALFRAME | DS_CENTER, 0, 0, 239, 94, "굴림", 9,
    kProgressControls};

}  // namespace

const plat::ui::DialogTemplate& ProgressTemplate() { return kProgressTemplate; }

}  // namespace qmrsetup
