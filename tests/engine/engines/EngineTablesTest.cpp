// The CryptoAPI engines' parameter tables, parameter descriptions, size limits, error
// texts, the recorder of CryptoAPI failures and the guard around engine operations.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/binding/CapiErrors.h"
#include "engine/runtime/DbugIntf.h"
#include "engine/engines/ce_capi2.h"
#include "engine/engines/ce_cpro.h"

using namespace korvel::signcore;

namespace {

// The error texts by code, as users read them.
const std::pair<int32_t, const char16_t*> kTexts[] = {
    {1, u"Библиотека не загружена"},
    {2, u"Переданы некорректные параметры"},
    {4, u"Переданы некорректные зашифрованные данные"},
    {5, u"Недостаточно памяти"},
    {6, u"Ошибка при выполнении файловой операции"},
    {7, u"Ошибка проверки сертификата"},
    {8, u"Не совпали имя пользователя и указанный сертификат. Возможно неверно задан сертификат."},
    {9, u"Указанный крипто-провайдер не найден"},
    {10, u"Параметр Hash Algorithm не задан, либо задан неверно"},
    {11, u"Неверно задан UID (список UID-дов), либо для заданного UID не найдено действующего сертификата в заданном каталоге сертификатов, либо сертификат испорчен или отозван (не действует на текущую дату)."},
    {12, u"Параметр Encrypt Algorithm  не задан, либо задан неверно"},
    {13, u"Параметр Key Length может принимать значения 1024 или 512"},
    {14, u"Ошибка записи сертификата (запроса на сертификат)."},
    {15, u"Ошибка чтения файла сертификата (запроса на сертификат) или CRL."},
    {16, u"Ошибка при записи файла отчета по открытому ключу во временный файл."},
    {17, u"Не задан (задан неверно) каталог удаленной генерации, либо к заданному каталогу доступ ограничен."},
    {18, u"Временный файл отчета по открытому ключу не найден (не читается) при вызове функции генерации отчета по новым ключам."},
    {19, u"Параметры, определяющие Time Out должны содержать целые положительные числа, либо 0."},
    {20, u"Не задано место хранения UID в сертификате!"},
    {21, u"В обрабатываемом пакете данных содержиться сертификат с тем-же UID, что и у текущего пользователя. Включение данного сертификата в каталог может привести к неправильной работе ключевой пары."},
    {22, u"Параметр Key gen - Expire period должен содержать целые положительные числа (рекомендуемый срок действия сертификата в днях)."},
    {23, u"В функцию передан нулевой указатель, или данные заведомо неверной длины."},
    {24, u"Не задан текущий сертификат пользователя."},
    {25, u"Не задан UID для генерации нового ключа!"},
    {26, u"Заданы не все параметры \"Key gen\". Невозможно сформировать запрос на сертификат."},
    {27, u"Каталог сертификатов корневых центров сертификации не задан!"},
    {28, u"Не задан (или задан неверно) каталог для сертификатов абонентов!"},
    {29, u"Не задан абонент для шифрации."},
    {30, u"Не задан сертификат текущего пользователя."},
    {31, u"Невозможно прочитать (найти) UID пользователя в заданном сертификате, по заданному UID Location."},
    {32, u"Неверно задано место хранения имени ключевого контейнера в сертификате."},
    {33, u"Невозможно удалить собственный сертификат!"},
    {34, u"В заданном каталоге сертификатов не найден файл сертификата, соответствующий заданному UID."},
    {35, u"Период действия сертификата истек или еще не наступил."},
    {36, u"Невозможно расшифровать данные. Формат данных нарушен или данные зашифрованы на другого абонента."},
    {37, u"Неверный формат CRL."},
    {38, u"Не найден заданный файл CRL."},
    {39, u"Не задан, не найден или недоступен каталог CRL."},
    {40, u"Ошибка при работе с заданным файлом CRL. Файл или каталог CRL не задан, не найден или недоступен."},
    {41, u"Ошибка при проверке подписи CRL."},
    {42, u"Сертификат найден в списке отмены соответствующего издателя."},
    {43, u"Переданный пакет данных не содержит подписанного запроса. Получить подписанный запрос можно только из пакета сформированного с помощью функции RemoteGenerateStart(EX)."},
    {44, u"Неверно задан параметр Secret Key Usage Types. Допустимые значения: DIGITALSIGNATURE,NONREPUDIATION,KEYENCIPHERMENT,DATAENCIPHERMENT,KEYAGREEMENT,KEYCERTSIGN,OFFLINECRLSIGN,CRLSIGN,ENCIPHERONLY, либо десятичные цифровые идентификаторы < 256."},
    {45, u"Неизвестный формат подписи."},
    {46, u"Невозможно проверить подпись без сертификата."},
    {47, u"Сертификат автора подписи отсутствует в списке абонентов, либо он просрочен или недействителен."},
    {48, u"На проверку поступила подпись без сертификата подписавшего. Такую подпись невозможно проверить без проверки действительности сертификата подписанта."},
    {49, u"Ошибка проверки сертификата: This certificate or one of the certificates in the certificate chain is not time valid."},
    {50, u"Ошибка проверки сертификата: Certificates in the chain are not properly time nested."},
    {51, u"Ошибка проверки сертификата: Trust for this certificate or one of the certificates in the certificate chain has been revoked."},
    {52, u"Ошибка проверки сертификата: The certificate or one of the certificates in the certificate chain does not have a valid signature."},
    {53, u"Ошибка проверки сертификата: The certificate or certificate chain is not valid for its proposed usage."},
    {54, u"Ошибка проверки сертификата: The certificate or certificate chain is based on an untrusted root."},
    {55, u"Ошибка проверки сертификата: The revocation status of the certificate or one of the certificates in the certificate chain is unknown."},
    {56, u"Ошибка проверки сертификата: One of the certificates in the chain was issued by a certification authority that the original certificate had certified."},
    {57, u"Заданный сертификат текущего пользователя не найден в системном справочнике \"MY\"."},
    {58, u"Сертификат текущего пользователя не имеет связи с контейнером секретного ключа на уровне Windows."},
    {59, u"Невозможно выполнить процедуру при выставленной настройке Container Name Location = SYS_REF. Для выполнения операции измените указанную настройку (на CN)."},
    {60, u"Не задан параметр KeyGen, использующийся для именования ключевого контейнера при генерации ключей для заданного Container Name Location."},
    {61, u"Отсутствует настроечный параметр с заданным номером."},
    {62, u"Невозможно загрузить библиотеку Ms Crypto API advapi32.dll"},
    {63, u"Невозможно загрузить библиотеку Ms Crypto API crypt32.dll"},
    {64, u"Библиотеки advapi32.dll, crypt32.dll не содержат всех необходимых для корректной работы функций."},
    {65, u"Ошибка проверки сертификата: The certificate chain is not complete."},
    {66, u"Размер сертификата Message-Pro в полученном PublicKeyTransfer превышает допустимый для обработки MsCryptoAPI."},
    {67, u"Полученный сертификат содержит открытый ключ не соответствующий секретному ключу в контейнере. Завершение перегенерации невозможно."},
    {68, u"Подпись не содержит информации об имени устройства хранения секретных ключей подписанта."},
    {70, u"Неверный формат даты. Необходимо указывать даты в формате DD-MM-YY HH:MM:SS. Диапозон дат в формате DD-MM-YY HH:MM:SS - DD-MM-YY HH:MM:SS"},
    {71, u"Контекст криптографии уже содержит сертификат текущего пользователя."},
    {73, u"В подписи отсутствует сертификат подписанта. Экспорт сертификата невозможен."},
    {74, u"Контейнер секретного ключа подписи не найден на доступных ключевых носителях."},
    {75, u"Использование данного считывателя смарт-карт для работы в режиме визуализации подписываемых данных не поддерживается в системе ДБО."},
    {80, u"Передан некорректный e-mail"},
    {81, u"Аварийное завершение функции Crypto API 2.0 с нулевым кодом ошибки. Может быть вызвано использованием версии CSP не совместимой с установленной версией ОС."},
    {82, u"Аварийное завершение функции Crypto API 2.0 CertCreateCertificateChainEngine. Проверьте целостность цепочки сертификатов УЦ. Может быть связано с ограничениями доменных политик на компьютере."},
    {85, u"В структуре CMC не найден запрос на сертификат"},
    {86, u"Функция не поддерживается криптопрвайдером Tumar CSP."},
    {87, u"Сертификат содержит открытый ключ не соответствующий секретному ключу в контейнере."},
    {88, u"Неверное значение параметра SMIME Capabilities."},
    {89, u"Ошибка записи секретного ключа"},
    {90, u"Ошибка чтения секретного ключа"},
    {91, u"Секретный ключ не найден"},
    {92, u"Операция прервана пользователем"},
    {93, u"Невозможно заполнить список считывателей"},
    {94, u"Считываетель SAFETECH SafeTouch не найден"},
    {95, u"Не загружены функции работы с PKCS#12"},
    {96, u"Ошибка в контейнере PKCS#12"},
    {97, u"Нет ключа в контейнере PKCS#12"},
    {98, u"Контейнер ключей не поддерживает функции установки/смены пароля"},
    {99, u"Неверный пароль, либо контейнер секретных ключей испорчен"},
    {100, u"Контейнер секретных ключей испорчен"},
    {101, u"Некорректный серийный номер USB-токена"},
    {102, u"Неверное значение параметра с шаблоном сертификата"},
    {103, u"Контейнер секретных ключей не найден"},
    {104, u"Отсутствует полная цепочка CRL"},
    {105, u"Некорректный блок сообщения для подписи"},
    {106, u"Встречен незарегистрированный OID"},
    {107, u"Параметр \"Key gen - Subject AltNames\" задан неверно"},
    {108, u"Срок действия секретных ключей истек (или не настал)"},
    {258, u"Нарушена целостность ключей при использовании алгоритма ГОСТ 28147-89 "},
    {260, u"Искажена ключевая пара цифровой подписи"},
    {769, u"Не прошел статистический контроль последовательности ДСЧ на материале 1 Кбайт"},
    {1025, u"Не прошел статистический контроль последовательности ДСЧ на материале 18 Кбайт"},
    {1026, u"Ошибка в режиме гаммирования алгоритма ГОСТ 28147-89"},
    {1281, u"Неправильные параметры"},
    {1282, u"Ошибка в режиме гаммирования с обратной связью алгоритма ГОСТ 28147-89"},
    {1796, u"Ошибка, обнаруженная при тестировании функций провайдера"},
    {2053, u"При закрытии ключевого контейнера в считывателе отсутствует или подменен ключевой носитель"},
};

// The full parameter table: names and defaults.
const std::pair<const char16_t*, const char16_t*> kParams[] = {
    {u"Crypto Provider", u""},  // 0
    {u"User UID (Common name)", u""},  // 1
    {u"User certificate file", u"A:\\Self.cer"},  // 2
    {u"CA certificates dir", u"A:\\CA"},  // 3
    {u"Abonents cerificates dir", u"A:\\ABONENT"},  // 4
    {u"Hash Algorithm", u"GOST_R3411"},  // 5
    {u"Encrypt Algorithm", u"GOST_28147"},  // 6
    {u"Encrypt for UID", u"Test"},  // 7
    {u"Key request time out", u"60"},  // 8
    {u"Last operation key time out", u"5"},  // 9
    {u"Key gen - Key Length", u"1024"},  // 10
    {u"Key gen - Common name", u"New"},  // 11
    {u"Key gen - e-mail", u"user@example.com"},  // 12
    {u"Key gen - Company", u"New User Company"},  // 13
    {u"Key gen - Department", u"New User Department"},  // 14
    {u"Key gen - City", u"New User City"},  // 15
    {u"Key gen - State", u"New User State"},  // 16
    {u"Key gen - Country/Region", u"RU"},  // 17
    {u"Key gen - Request filename", u"A:\\new.req"},  // 18
    {u"Key gen - Request Type", u"CP_GOST_R3411_R3410"},  // 19
    {u"Key gen - Expire period", u"365"},  // 20
    {u"User UID Location", u"CN"},  // 21
    {u"Container Name Location", u""},  // 22
    {u"CRL dir", u""},  // 23
    {u"Key Usage OIDs", u"1.3.6.1.5.5.7.3.2;1.2.643.2.2.34.2"},  // 24
    {u"Secret Key Usage Types", u""},  // 25
    {u"Include signer cert in sign", u""},  // 26
    {u"Key gen - Exportable key", u""},  // 27
    {u"Secret key cash method", u""},  // 28
    {u"Key gen - Title", u""},  // 29
    {u"Key gen - OGRN", u""},  // 30
    {u"Key gen - SNILS", u""},  // 31
    {u"Key gen - INN", u""},  // 32
    {u"Use hardware digest", u""},  // 33
    {u"Key gen - OGRNIP", u""},  // 34
    {u"Verify certificate on sign", u"Yes"},  // 35
    {u"Key gen - Street", u""},  // 36
    {u"Key gen - FIO", u""},  // 37
    {u"Key gen - SurName", u""},  // 38
    {u"Key gen - Request Validity", u""},  // 39
    {u"Key gen - Request PKey Validity", u""},  // 40
    {u"Key gen - Request Blank Karty", u""},  // 41
    {u"Key gen - Request Template Name", u""},  // 42
    {u"Key gen - GivenName", u""},  // 43
    {u"Key gen - SMIME Capabilities", u""},  // 44
    {u"Token ID", u""},  // 45
    {u"Key gen - Certificate template", u""},  // 46
    {u"Key gen - Certificate policies", u""},  // 47
    {u"Key gen - Sign tool", u""},  // 48
    {u"Key gen - INNLE", u""},  // 49
    {u"Key gen - Subject AltNames", u""},  // 50
    {u"Key gen - RSA Key Usage OIDs", u""},  // 51
    {u"Check key period", u"0"},  // 52
    {u"Verify signing time", u"0"},  // 53
};

// Reads the error text for a code through the engine and checks the 255-character limit. The
// buffer is prefilled with '#', so text with no terminator in its first 256 slots leaves n at 256
// and fails the check instead of counting leftover memory. The result holds only the n characters
// before the terminator.
String ErrorText(TCryptoEngine& e, int32_t code) {
  char16_t buf[300];
  for (auto& c : buf) c = u'#';
  // The call receives no capacity; the 300 slots exceed the 256 that the loop below inspects.
  e.GetCryptoErrorString(code, buf);
  // Never more than 255 characters and the terminator.
  size_t n = 0;
  while (n < 256 && buf[n]) ++n;
  EXPECT_LT(n, 256u) << code;
  return String(buf, n);
}

// Reads a parameter name (name true) or value (name false) by public number. The zero-filled
// buffer turns an untouched buffer into an empty string, which is how out-of-range numbers show up
// in AccessOutsideTheTable. The 1100 slots exceed the 1024 reported by
// GetMaxCryptoParamValueLength.
String Param(TCryptoEngine& e, int32_t i, bool name) {
  char16_t buf[1100] = {};
  if (name)
    e.GetCryptoParamName(i, buf);
  else
    e.GetCryptoParamValue(i, buf);
  return buf;
}

// The debug sink, collecting lines.
std::mutex gLinesMutex;
// Every line handed to the debug sink, in arrival order. Collect, the fixture's SetUp and
// RecordCapiErrorTracesBothForms all touch it only while holding gLinesMutex.
std::vector<String> gLines;
void Collect(const char16_t* msg) {
  std::lock_guard<std::mutex> g(gLinesMutex);
  gLines.emplace_back(msg);
}

// The last-error value that the fake source reports. Tests set it before calling RecordCapiError,
// and nothing resets it between tests.
uint32_t gFakeLastError = 0;
uint32_t FakeLastError() { return gFakeLastError; }
// Fake system message lookup. Two codes get fixed texts, and 7777 gets 300 characters to exercise
// truncation. Every other code gets an empty string, which the engine answers with its
// unknown-error text, as codes 69 and -2 show in ComposedAndSystemTexts.
String FakeSystemText(uint32_t code) {
  if (code == 83) return u"The system text of 83";
  if (code == 0x8009000F) return u"Object already exists";
  if (code == 7777) return String(300, u'x');
  return String();
}

// Fixture for tests that read error texts or traces. SetUp installs the fake error source and
// empties the collected lines. TearDown removes both the sink and the source, so tests outside the
// fixture are left with no fake installed.
class EngineTexts : public ::testing::Test {
 protected:
  void SetUp() override {
    SetCapiErrorSource(&FakeLastError, &FakeSystemText);
    // Takes the same lock as Collect, since the lines vector is shared with the sink.
    std::lock_guard<std::mutex> g(gLinesMutex);
    gLines.clear();
  }
  void TearDown() override {
    SetDebugSink(nullptr);
    SetCapiErrorSource(nullptr, nullptr);
  }
};

// Each table code must come back with its whole text, compared against the snapshot above.
TEST_F(EngineTexts, EveryCodeOfTheTableGivesItsTextWhole) {
  TCryptoAPI20Engine e;
  size_t longest = 0;
  for (const auto& [code, text] : kTexts) {
    EXPECT_EQ(ErrorText(e, code), String(text)) << code;
    longest = std::max(longest, String(text).size());
  }
  // The longest text is 241 characters, under the 255-character error string limit, so no table
  // text depends on truncation.
  EXPECT_EQ(longest, 241u);
  int32_t count = 0;
  // EngineErrorCodes reports through its reference argument how many codes the engine's table
  // holds. Matching the row count here means no engine code is left out of the snapshot.
  EngineErrorCodes(count);
  EXPECT_EQ(count, static_cast<int32_t>(std::size(kTexts)));
}

// Texts that the engine composes or fetches, rather than looks up in its table.
TEST_F(EngineTexts, ComposedAndSystemTexts) {
  TCryptoAPI20Engine e;
  const String prefix = S("Исключительная ситуация при вызове библиотечной функции ");
  // With no exception recorded yet, codes 3 and -1 give the bare prefix.
  // GuardRecordsTheExceptionAndAnswersThree shows the recorded text appended after it.
  EXPECT_EQ(ErrorText(e, 3), prefix);
  EXPECT_EQ(ErrorText(e, -1), prefix);
  EXPECT_EQ(ErrorText(e, 84), S("Ошибка чтения серийного номера USB-токена."));
  // A nonzero FLastTokenError is inserted into the code 84 text; at zero the number is left out.
  e.FLastTokenError = 5;
  EXPECT_EQ(ErrorText(e, 84), S("Ошибка 5 чтения серийного номера USB-токена."));
  // Codes absent from the table are passed to the system text source. 0x8009000F is cast to
  // int32_t to fit the parameter.
  EXPECT_EQ(ErrorText(e, 83), u"The system text of 83");
  EXPECT_EQ(ErrorText(e, static_cast<int32_t>(0x8009000F)), u"Object already exists");
  // The 300-character system text is cut to 255 characters.
  EXPECT_EQ(ErrorText(e, 7777), String(255, u'x'));
  // A code with neither a table entry nor a system text gets the unknown-error form with the code
  // in decimal, negative codes included.
  EXPECT_EQ(ErrorText(e, 69), S("Неизвестная ошибка 69"));
  EXPECT_EQ(ErrorText(e, -2), S("Неизвестная ошибка -2"));
  // Without a source, even 83, which the fake knew, gets the unknown-error form.
  SetCapiErrorSource(nullptr, nullptr);
  EXPECT_EQ(ErrorText(e, 83), S("Неизвестная ошибка 83"));
  e.GetCryptoErrorString(1, nullptr);  // no buffer: nothing happens
}

// A bare engine that overrides only six operations, each answering -1, so every other answer below
// comes from TCryptoEngine itself.
TEST_F(EngineTexts, BaseEngineAnswersItsOwnForm) {
  struct TBare : TCryptoEngine {
    int32_t GetEncodeUIDBySignUID(const char16_t*, char16_t*) override { return -1; }
    int32_t GetCurrentUID(char16_t*) override { return -1; }
    int32_t EncodeData(void*, int32_t&, const char16_t*) override { return -1; }
    int32_t DecodeData(void*, int32_t&, const char16_t*) override { return -1; }
    int32_t SignData(const void*, int32_t, void*, int32_t&, const char16_t*) override { return -1; }
    int32_t VerifyData(const void*, int32_t, const void*, int32_t, char16_t*) override { return -1; }
  } e;
  // The base engine has no error table and formats the code into this generic text.
  EXPECT_EQ(ErrorText(e, 61), u"CRYPTO ENGINE ERROR : 61");
  EXPECT_EQ(e.GetMaxSignAddition(), 255 + 255);
  EXPECT_EQ(e.GetMaxPublicKeyTransferSize(), 4096);
  EXPECT_EQ(e.GetMaxReportSize(), -1);
  // For the two names in "a;b", 510 is twice 255. GetMaxMultiEncodeAddition(3) likewise gives 3 ×
  // 255 = 765.
  EXPECT_EQ(e.GetMaxAdditionEx(u"a;b"), 510);
  EXPECT_EQ(e.GetMaxMultiEncodeAddition(3), 765);
  // The base engine has an empty parameter table.
  EXPECT_EQ(e.GetCryptoParamNumber(), 0);
}

// RecordCapiError returns the last error when it is nonzero and the given fallback code otherwise,
// tracing one line per call.
TEST_F(EngineTexts, RecordCapiErrorTracesBothForms) {
  SetDebugSink(&Collect);
  gFakeLastError = 0x8009000F;
  // 0x8009000F read as int32_t is -2146893809, the form that appears in the trace.
  EXPECT_EQ(RecordCapiError(u"CryptAcquireContext", 81), static_cast<int32_t>(0x8009000F));
  gFakeLastError = 0;
  // With the last error at 0, the fallback 81 is returned. The trace says it replaced 0 and
  // carries no system text.
  EXPECT_EQ(RecordCapiError(u"CertOpenStore", 81), 81);
  // Removing the sink before reading keeps later traces out of gLines.
  SetDebugSink(nullptr);
  std::lock_guard<std::mutex> g(gLinesMutex);
  ASSERT_GE(gLines.size(), 3u);  // the sink's own first line, then ours
  // The two calls' lines are the last two, in call order. The nonzero form appends the system text
  // after a period.
  EXPECT_EQ(gLines[gLines.size() - 2], u"Error -2146893809: CryptAcquireContext. Object already exists");
  EXPECT_EQ(gLines.back(), u"Error 0 replaced by 81: CertOpenStore");
}

// An engine whose parameter description throws, to show the guard's answer and text.
class TThrowingEngine : public TCryptoAPI20Engine {
 public:
  // Each override wraps a throwing lambda in Guard. Guard catches the exception, records
  // "<class>.<method>: <exception class>: <message>" in the engine's FiledCause and answers 3.
  int32_t GetParamInfo(int32_t, int32_t&, void*, int32_t&) override {
    return Guard("GetParamInfo", []() -> int32_t { throw korvel::EConvertError("bad value"); });
  }
  // std::bad_alloc is reported under the name EOutOfMemory with the message "Out of memory", as
  // the next test checks.
  int32_t GetRemoteGenType() override {
    return Guard("GetRemoteGenType", []() -> int32_t { throw std::bad_alloc(); });
  }
};

// Guard answers 3, and the text for code 3 is the prefix followed by the recorded information.
TEST_F(EngineTexts, GuardRecordsTheExceptionAndAnswersThree) {
  TThrowingEngine e;
  int32_t type = 0, len = 0;
  EXPECT_EQ(e.GetParamInfo(1, type, nullptr, len), 3);
  EXPECT_EQ(ErrorText(e, 3),
            S("Исключительная ситуация при вызове библиотечной функции TCryptoAPI20Engine.GetParamInfo: "
              "EConvertError: bad value"));
  // A second guarded failure replaces the first record rather than appending to it.
  EXPECT_EQ(e.GetRemoteGenType(), 3);
  EXPECT_EQ(e.FiledCause().GetLastExceptionInfo(),
            S("TCryptoAPI20Engine.GetRemoteGenType: EOutOfMemory: Out of memory"));
  // Success does not clear it.
  EXPECT_EQ(e.SetCryptoParamValue(1, u"x"), 0);
  // Codes -1 and 3 both carry the record left by GetRemoteGenType, hence equal lengths.
  EXPECT_EQ(ErrorText(e, -1).size(), ErrorText(e, 3).size());
}

// Two writers store strings of different lengths into the last-exception record while two readers
// read it. Any read that is neither empty nor exactly one of the two strings counts as torn.
TEST_F(EngineTexts, LastExceptionTextIsNeverTorn) {
  TCryptoAPI20Engine e;
  const String a(200, u'a'), b(150, u'b');
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < 2; ++w)
    threads.emplace_back([&, w] {
      // Writer 1 stores the 200-character 'a' string and writer 0 the 150-character 'b' string,
      // 2000 times each.
      for (int i = 0; i < 2000; ++i) e.FiledCause().SetLastExceptionInfo(w ? a : b);
    });
  for (int r = 0; r < 2; ++r)
    threads.emplace_back([&] {
      while (!stop) {
        // An empty read is allowed, since the record holds nothing before the first write lands.
        const String t = e.FiledCause().GetLastExceptionInfo();
        if (!(t.empty() || t == a || t == b)) ++bad;
      }
    });
  // The readers are stopped only after both writers finish, so reading overlaps every write.
  threads[0].join();
  threads[1].join();
  stop = true;
  threads[2].join();
  threads[3].join();
  EXPECT_EQ(bad.load(), 0);
}

// ---- parameters ----

TEST(EngineParams, FullTableSnapshot) {
  // Public numbers run 1..54 and map to table row i - 1, while GetParamValue takes that zero-based
  // internal number directly.
  TCryptoAPI20Engine e;
  ASSERT_EQ(e.GetCryptoParamNumber(), 54);
  for (int32_t i = 1; i <= 54; ++i) {
    EXPECT_EQ(Param(e, i, true), String(kParams[i - 1].first)) << i;
    EXPECT_EQ(Param(e, i, false), String(kParams[i - 1].second)) << i;
    EXPECT_EQ(e.GetParamValue(i - 1), String(kParams[i - 1].second)) << i;
  }
  // Spot checks of the offset: public 9 is internal 8, the key request time out with default 60.
  // Public 22 is internal 21, the UID location with default CN.
  EXPECT_EQ(Param(e, 9, false), u"60");
  EXPECT_EQ(Param(e, 10, false), u"5");
  EXPECT_EQ(Param(e, 21, false), u"365");
  EXPECT_EQ(Param(e, 22, false), u"CN");
  EXPECT_EQ(Param(e, 5, true), u"Abonents cerificates dir");
}

// This engine exposes 52 of the 54 entries; internal rows 0 and 10 are hidden from its public
// numbering.
TEST(EngineParams, CryptoProTableSnapshot) {
  TCryptoPro11Engine e;
  ASSERT_EQ(e.GetCryptoParamNumber(), 52);
  for (int32_t i = 1; i <= 52; ++i) {
    // Worked numbers: public 9 reads row 9, while public 10 skips to row 11, so rows 0 and 10 are
    // never reached.
    const int32_t full = i <= 9 ? i : i + 1;  // internal number of the full table
    EXPECT_EQ(Param(e, i, true), String(kParams[full].first)) << i;
    EXPECT_EQ(Param(e, i, false), String(kParams[full].second)) << i;
  }
  EXPECT_EQ(Param(e, 1, true), u"User UID (Common name)");
  EXPECT_EQ(Param(e, 10, true), u"Key gen - Common name");
  EXPECT_EQ(Param(e, 10, false), u"New");
  // GetParamValue still takes internal numbers. Row 0, hidden publicly, holds a fixed provider
  // name instead of the empty default, and rows 10 and 53 keep their defaults.
  EXPECT_EQ(e.GetParamValue(0), u"Crypto-Pro Cryptographic Service Provider");
  EXPECT_EQ(e.GetParamValue(10), u"1024");
  EXPECT_EQ(e.GetParamValue(11), u"New");
  EXPECT_EQ(e.GetParamValue(53), u"0");
}

// On this engine, setting the UID location (internal 21) or the container name location (internal
// 22) stores the value upper-cased, and an empty value becomes CN. For a DISK: value only the
// keyword is upper-cased; the path after the colon keeps its case.
TEST(EngineParams, CryptoProLocationsAreUpperCasedKeywords) {
  struct TCase {
    int32_t Index;
    const char16_t* Value;
    const char16_t* Seen;
  };
  const TCase cases[] = {
      {21, u"", u"CN"},
      {21, u"sn", u"SN"},
      {22, u"", u"CN"},
      {22, u"sys_ref", u"SYS_REF"},
      {22, u"disk:/home/User/Keys", u"DISK:/home/User/Keys"},
      {22, u"DISK:%ZivadRoot%/Keys", u"DISK:%ZivadRoot%/Keys"},
  };
  for (const auto& c : cases) {
    TCryptoPro11Engine e;
    // Public number = internal − 1 for these two (both above the removed entries).
    ASSERT_EQ(e.SetCryptoParamValue(c.Index - 1, c.Value), 0);
    // GetParamValue takes the internal number, hence c.Index unchanged here.
    EXPECT_EQ(e.GetParamValue(c.Index), String(c.Seen)) << c.Index;
  }
  // The plain engine stores an empty container name location as given, without substituting CN.
  TCryptoAPI20Engine plain;
  EXPECT_EQ(plain.SetCryptoParamValue(23, u""), 0);
  EXPECT_EQ(plain.GetParamValue(22), u"");
}

// Numbers 0, 55 and -1 fall outside 1..54. Name and value reads leave the buffer untouched, so
// Param returns empty, and setting answers -1.
TEST(EngineParams, AccessOutsideTheTable) {
  TCryptoAPI20Engine e;
  for (int32_t i : {0, 55, -1}) {
    EXPECT_EQ(Param(e, i, true), u"") << i;
    EXPECT_EQ(Param(e, i, false), u"") << i;
    EXPECT_EQ(e.SetCryptoParamValue(i, u"v"), -1) << i;
  }
  // 54 is the last valid public number.
  EXPECT_EQ(e.SetCryptoParamValue(54, u"2"), 0);
  EXPECT_EQ(Param(e, 54, false), u"2");
  // Values are cut to 1023 characters.
  EXPECT_EQ(e.SetCryptoParamValue(2, String(2000, u'v').c_str()), 0);
  // 1023 characters plus the terminator fill the 1024 that GetMaxCryptoParamValueLength reports.
  EXPECT_EQ(Param(e, 2, false), String(1023, u'v'));
}

// GetParamInfo reports a type and copies a description into the caller's buffer. The length is
// in/out: the caller passes the capacity and gets back the size the text needs including its
// terminator, e.g. "255" needs 4. A null buffer only reports the size, answering 0. A capacity of
// 3 for a need of 4 answers 23 and copies nothing. Numbers 0 and 55 answer 61 and leave type and
// length untouched. Number 27 has an empty description: length 0, buffer untouched.
TEST(EngineParams, ParamInfoCopyRules) {
  struct TCase {
    int32_t Num;
    bool Buffer;
    int32_t Length;
    int32_t Answer;
    int32_t Type;
    int32_t LengthOut;
    const char16_t* Text;
  };
  const TCase cases[] = {
      {55, true, 100, 61, -7, 100, nullptr},
      {0, true, 100, 61, -7, 100, nullptr},
      {27, true, 100, 0, 3, 0, u""},
      {2, false, 0, 0, 2, 4, nullptr},
      {2, true, 3, 23, 2, 4, nullptr},
      {2, true, 4, 0, 2, 4, u"255"},
      {3, true, 10, 0, 10, 6, u"*.cer"},
      {5, true, 10, 0, 11, 6, u"*.cer"},
      {9, true, 50, 0, 1, 14, u"0..2147483640"},
      {11, true, 50, 0, 1, 8, u"0..4096"},
      {18, true, 50, 0, 2, 2, u"2"},
      {22, true, 50, 0, 7, 23, u"SN\r\nCN\r\nS\r\nL\r\nO\r\nOU\r\nE"},
      {25, true, 50, 0, 2, 4, u"255"},
      {31, true, 50, 0, 2, 3, u"13"},
      {51, true, 50, 0, 2, 5, u"4592"},
      {52, true, 50, 0, 2, 4, u"255"},
      {54, true, 50, 0, 1, 5, u"0..2"},
      {6, true, 100, 0, 6, 27, u"GOST_R3411\r\nSHA1\r\nMD2\r\nMD5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Num);
    TCryptoAPI20Engine e;
    char16_t buf[200];
    for (auto& ch : buf) ch = u'#';
    // -7 is a marker that shows whether the call wrote the type; len carries the case's capacity
    // in.
    int32_t type = -7, len = c.Length;
    EXPECT_EQ(e.GetParamInfo(c.Num, type, c.Buffer ? buf : nullptr, len), c.Answer);
    EXPECT_EQ(type, c.Type);
    EXPECT_EQ(len, c.LengthOut);
    // Text is compared only where a non-empty description is expected.
    if (c.Text && *c.Text) {
      EXPECT_EQ(String(buf), String(c.Text));
    }
    // Failed calls and empty descriptions must not write into the buffer, so its first slot keeps
    // the '#' fill.
    if (c.Answer != 0 || (c.Text && !*c.Text)) {
      EXPECT_EQ(buf[0], u'#');
    }
  }
}

// Descriptions for some numbers come from shared lists rather than fixed text. Number 1 gives type
// 6, a CRLF-separated list that begins with one provider name.
TEST(EngineParams, ParamInfoListsFromTheCachesAndProviders) {
  TCryptoAPI20Engine e;
  char16_t buf[2000];
  int32_t type = 0, len = 2000;
  ASSERT_EQ(e.GetParamInfo(1, type, buf, len), 0);
  EXPECT_EQ(type, 6);
  EXPECT_EQ(String(buf).substr(0, 43), u"Crypto-Pro Cryptographic Service Provider\r\n");
  // OID group 7 serves both numbers 25 and 52. Its entries are joined by CRLF with no trailing
  // separator, and the type becomes 8.
  SetOidGroupList(7, {u"Client Authentication (1.3.6.1.5.5.7.3.2)", u"Email (1.3.6.1.5.5.7.3.4)"});
  for (int32_t n : {25, 52}) {
    len = 2000;
    ASSERT_EQ(e.GetParamInfo(n, type, buf, len), 0);
    EXPECT_EQ(type, 8);
    EXPECT_EQ(String(buf), u"Client Authentication (1.3.6.1.5.5.7.3.2)\r\nEmail (1.3.6.1.5.5.7.3.4)");
  }
  // The groups are set through free functions and are not tied to the engine object, so they are
  // emptied here to keep them from reaching other tests.
  SetOidGroupList(7, {});
  // A filled group 1 replaces the hash description of number 6. It gives type 7 instead of the
  // four-name list with type 6 that ParamInfoCopyRules expects.
  SetOidGroupList(1, {u"GOST R 34.11-94 (1.2.643.2.2.9)"});
  len = 2000;
  ASSERT_EQ(e.GetParamInfo(6, type, buf, len), 0);
  EXPECT_EQ(type, 7);
  EXPECT_EQ(String(buf), u"GOST R 34.11-94 (1.2.643.2.2.9)");
  SetOidGroupList(1, {});
}

// This engine's GetParamInfo takes its own public numbers but describes the matching full-table
// entries. 53 lies beyond its 52 entries, so it answers 61. Public 0 still answers 0 with type 6,
// the type the plain engine gives its provider entry at public 1.
TEST(EngineParams, CryptoProDescribesTheEntriesOfTheFullTable) {
  TCryptoPro11Engine e;
  struct TCase {
    int32_t Num;
    int32_t Answer;
    int32_t Type;
  };
  // public 1 → full 2 (type 2), 8 → full 9 (1), 9 → full 10 (1), 10 → full 12 (2), 17 → 19 (10), 52 → 54 (1)
  for (const TCase& c : {TCase{1, 0, 2}, TCase{8, 0, 1}, TCase{9, 0, 1}, TCase{10, 0, 2}, TCase{17, 0, 10},
                         TCase{52, 0, 1}, TCase{53, 61, -7}, TCase{0, 0, 6}}) {
    // A null buffer with length 0 is enough, since only the answer and the type are checked.
    int32_t type = -7, len = 0;
    EXPECT_EQ(e.GetParamInfo(c.Num, type, nullptr, len), c.Answer) << c.Num;
    EXPECT_EQ(type, c.Type) << c.Num;
  }
}

// ---- size limits ----

TEST(EngineLimits, BothEnginesAnswerTheirConstants) {
  // Both engines answer the same constants. Several differ from the bare TCryptoEngine answers in
  // BaseEngineAnswersItsOwnForm (510, 4096, -1).
  TCryptoAPI20Engine a;
  TCryptoPro11Engine p;
  for (TCryptoEngine* e : {static_cast<TCryptoEngine*>(&a), static_cast<TCryptoEngine*>(&p)}) {
    EXPECT_EQ(e->GetMaxEncodeAddition(), 5120);
    EXPECT_EQ(e->GetMaxSignatureLength(), 8192);
    EXPECT_EQ(e->GetMaxUIDLength(), 255);
    EXPECT_EQ(e->GetMaxCryptoParamNameLength(), 255);
    EXPECT_EQ(e->GetMaxCryptoParamValueLength(), 1024);
    EXPECT_EQ(e->GetMaxErrorStringLength(), 255);
    EXPECT_EQ(e->GetMaxPasswordLength(), 255);
    EXPECT_EQ(e->GetMaxFilePathLength(), 255);
    // 9216 is the 8192 signature length plus 1024.
    EXPECT_EQ(e->GetMaxSignAddition(), 9216);
    EXPECT_EQ(e->GetMaxPublicKeyTransferSize(), 46088);
    EXPECT_EQ(e->GetMaxReportSize(), 4096);
    // Null and empty lists give the same 5120 as GetMaxEncodeAddition; three names give 7168,
    // which is 2048 more.
    EXPECT_EQ(e->GetMaxAdditionEx(nullptr), 5120);
    EXPECT_EQ(e->GetMaxAdditionEx(u""), 5120);
    EXPECT_EQ(e->GetMaxAdditionEx(u"A;B;C"), 7168);
    // The remote generation type is 1 for both engines, and neither reports different keys.
    EXPECT_EQ(e->GetRemoteGenType(), 1);
    EXPECT_FALSE(e->IsDifferentKeys());
  }
}

}  // namespace
