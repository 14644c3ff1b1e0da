/*
 * Maps engine error codes to fixed Russian message texts and turns Crypto API failures into engine
 * error codes. The message table is searched by binary search and is also exposed as a flat array
 * of its codes. Last-error and system-text lookups go through two optional hook functions set by
 * SetCapiErrorSource. While a hook is null, the built-in GetCAPILastError or GetSystemErrorText is
 * used instead. RecordCapiError combines both paths: it reads the last error, writes one debug
 * line, and returns either that error or the caller's fallback code.
 */
#include "engine/binding/CapiErrors.h"

#include <algorithm>
#include <atomic>
#include <iterator>

#include "engine/runtime/DbugIntf.h"
#include "engine/runtime/EngineErrors.h"
#include "engine/binding/cryptapi.h"

namespace korvel::signcore {

namespace {

// One table row pairing an engine error code with its message. Text points to a string literal
// with static storage, so the pointers handed out by EngineErrorText stay valid for the whole
// program run.
struct TErrorText {
  int32_t Code;
  const char16_t* Text;
};

// Sorted by code.
const TErrorText kErrorTexts[] = {
    {kErrNotLoaded, u"Библиотека не загружена"},
    {kErrBadParams, u"Переданы некорректные параметры"},
    {kErrBadEncryptedData, u"Переданы некорректные зашифрованные данные"},
    {kErrBufferTooSmall, u"Недостаточно памяти"},
    {kErrFileOperation, u"Ошибка при выполнении файловой операции"},
    {kErrCertCheck, u"Ошибка проверки сертификата"},
    {kErrUserCertMismatch, u"Не совпали имя пользователя и указанный сертификат. Возможно неверно задан сертификат."},
    {kErrProviderNotFound, u"Указанный крипто-провайдер не найден"},
    {kErrBadHashAlgorithm, u"Параметр Hash Algorithm не задан, либо задан неверно"},
    {kErrBadUID, u"Неверно задан UID (список UID-дов), либо для заданного UID не найдено действующего сертификата в заданном каталоге сертификатов, либо сертификат испорчен или отозван (не действует на текущую дату)."},
    {kErrBadEncryptAlgorithm, u"Параметр Encrypt Algorithm  не задан, либо задан неверно"},
    {kErrBadKeyLength, u"Параметр Key Length может принимать значения 1024 или 512"},
    {kErrCertWrite, u"Ошибка записи сертификата (запроса на сертификат)."},
    {kErrCertRead, u"Ошибка чтения файла сертификата (запроса на сертификат) или CRL."},
    {kErrReportWrite, u"Ошибка при записи файла отчета по открытому ключу во временный файл."},
    {kErrBadRemoteGenDir, u"Не задан (задан неверно) каталог удаленной генерации, либо к заданному каталогу доступ ограничен."},
    {kErrReportNotFound, u"Временный файл отчета по открытому ключу не найден (не читается) при вызове функции генерации отчета по новым ключам."},
    {kErrBadTimeOut, u"Параметры, определяющие Time Out должны содержать целые положительные числа, либо 0."},
    {kErrNoUIDLocation, u"Не задано место хранения UID в сертификате!"},
    {kErrOwnUIDInPackage, u"В обрабатываемом пакете данных содержиться сертификат с тем-же UID, что и у текущего пользователя. Включение данного сертификата в каталог может привести к неправильной работе ключевой пары."},
    {kErrBadExpirePeriod, u"Параметр Key gen - Expire period должен содержать целые положительные числа (рекомендуемый срок действия сертификата в днях)."},
    {kErrNullOrBadLength, u"В функцию передан нулевой указатель, или данные заведомо неверной длины."},
    {kErrNoCurrentCert, u"Не задан текущий сертификат пользователя."},
    {kErrNoNewKeyUID, u"Не задан UID для генерации нового ключа!"},
    {kErrKeyGenParamsMissing, u"Заданы не все параметры \"Key gen\". Невозможно сформировать запрос на сертификат."},
    {kErrNoCADir, u"Каталог сертификатов корневых центров сертификации не задан!"},
    {kErrNoAbonentDir, u"Не задан (или задан неверно) каталог для сертификатов абонентов!"},
    {kErrNoRecipient, u"Не задан абонент для шифрации."},
    {kErrNoUserCert, u"Не задан сертификат текущего пользователя."},
    {kErrUIDNotInCert, u"Невозможно прочитать (найти) UID пользователя в заданном сертификате, по заданному UID Location."},
    {kErrBadContainerNameLocation, u"Неверно задано место хранения имени ключевого контейнера в сертификате."},
    {kErrCannotRemoveOwnCert, u"Невозможно удалить собственный сертификат!"},
    {kErrCertFileNotFound, u"В заданном каталоге сертификатов не найден файл сертификата, соответствующий заданному UID."},
    {kErrCertNotTimeValid, u"Период действия сертификата истек или еще не наступил."},
    {kErrCannotDecrypt, u"Невозможно расшифровать данные. Формат данных нарушен или данные зашифрованы на другого абонента."},
    {kErrBadCRLFormat, u"Неверный формат CRL."},
    {kErrCRLFileNotFound, u"Не найден заданный файл CRL."},
    {kErrNoCRLDir, u"Не задан, не найден или недоступен каталог CRL."},
    {kErrCRLFile, u"Ошибка при работе с заданным файлом CRL. Файл или каталог CRL не задан, не найден или недоступен."},
    {kErrCRLSignature, u"Ошибка при проверке подписи CRL."},
    {kErrCertRevoked, u"Сертификат найден в списке отмены соответствующего издателя."},
    {kErrNoSignedRequest, u"Переданный пакет данных не содержит подписанного запроса. Получить подписанный запрос можно только из пакета сформированного с помощью функции RemoteGenerateStart(EX)."},
    {kErrBadKeyUsageTypes, u"Неверно задан параметр Secret Key Usage Types. Допустимые значения: DIGITALSIGNATURE,NONREPUDIATION,KEYENCIPHERMENT,DATAENCIPHERMENT,KEYAGREEMENT,KEYCERTSIGN,OFFLINECRLSIGN,CRLSIGN,ENCIPHERONLY, либо десятичные цифровые идентификаторы < 256."},
    {kErrUnknownSignFormat, u"Неизвестный формат подписи."},
    {kErrNoCertToVerify, u"Невозможно проверить подпись без сертификата."},
    {kErrSignerNotAbonent, u"Сертификат автора подписи отсутствует в списке абонентов, либо он просрочен или недействителен."},
    {kErrSignWithoutCert, u"На проверку поступила подпись без сертификата подписавшего. Такую подпись невозможно проверить без проверки действительности сертификата подписанта."},
    {kErrChainNotTimeValid, u"Ошибка проверки сертификата: This certificate or one of the certificates in the certificate chain is not time valid."},
    {kErrChainNotTimeNested, u"Ошибка проверки сертификата: Certificates in the chain are not properly time nested."},
    {kErrChainRevoked, u"Ошибка проверки сертификата: Trust for this certificate or one of the certificates in the certificate chain has been revoked."},
    {kErrChainBadSignature, u"Ошибка проверки сертификата: The certificate or one of the certificates in the certificate chain does not have a valid signature."},
    {kErrChainBadUsage, u"Ошибка проверки сертификата: The certificate or certificate chain is not valid for its proposed usage."},
    {kErrChainUntrustedRoot, u"Ошибка проверки сертификата: The certificate or certificate chain is based on an untrusted root."},
    {kErrChainRevocationUnknown, u"Ошибка проверки сертификата: The revocation status of the certificate or one of the certificates in the certificate chain is unknown."},
    {kErrChainCyclic, u"Ошибка проверки сертификата: One of the certificates in the chain was issued by a certification authority that the original certificate had certified."},
    {kErrCertNotInMY, u"Заданный сертификат текущего пользователя не найден в системном справочнике \"MY\"."},
    {kErrNoKeyProvLink, u"Сертификат текущего пользователя не имеет связи с контейнером секретного ключа на уровне Windows."},
    {kErrSysRefNotAllowed, u"Невозможно выполнить процедуру при выставленной настройке Container Name Location = SYS_REF. Для выполнения операции измените указанную настройку (на CN)."},
    {kErrNoContainerNameParam, u"Не задан параметр KeyGen, использующийся для именования ключевого контейнера при генерации ключей для заданного Container Name Location."},
    {kErrNoSuchParam, u"Отсутствует настроечный параметр с заданным номером."},
    {kErrAdvapiNotLoaded, u"Невозможно загрузить библиотеку Ms Crypto API advapi32.dll"},
    {kErrCrypt32NotLoaded, u"Невозможно загрузить библиотеку Ms Crypto API crypt32.dll"},
    {kErrCapiIncomplete, u"Библиотеки advapi32.dll, crypt32.dll не содержат всех необходимых для корректной работы функций."},
    {kErrChainPartial, u"Ошибка проверки сертификата: The certificate chain is not complete."},
    {kErrTransferCertTooBig, u"Размер сертификата Message-Pro в полученном PublicKeyTransfer превышает допустимый для обработки MsCryptoAPI."},
    {kErrNewCertKeyMismatch, u"Полученный сертификат содержит открытый ключ не соответствующий секретному ключу в контейнере. Завершение перегенерации невозможно."},
    {kErrNoSignDevice, u"Подпись не содержит информации об имени устройства хранения секретных ключей подписанта."},
    {kErrBadDate, u"Неверный формат даты. Необходимо указывать даты в формате DD-MM-YY HH:MM:SS. Диапозон дат в формате DD-MM-YY HH:MM:SS - DD-MM-YY HH:MM:SS"},
    {kErrCurrentCertSet, u"Контекст криптографии уже содержит сертификат текущего пользователя."},
    {kErrNoSignerCert, u"В подписи отсутствует сертификат подписанта. Экспорт сертификата невозможен."},
    {kErrSignKeyNotFound, u"Контейнер секретного ключа подписи не найден на доступных ключевых носителях."},
    {kErrReaderNotSupported, u"Использование данного считывателя смарт-карт для работы в режиме визуализации подписываемых данных не поддерживается в системе ДБО."},
    {kErrBadEMail, u"Передан некорректный e-mail"},
    {kErrCapiZeroError, u"Аварийное завершение функции Crypto API 2.0 с нулевым кодом ошибки. Может быть вызвано использованием версии CSP не совместимой с установленной версией ОС."},
    {kErrChainEngine, u"Аварийное завершение функции Crypto API 2.0 CertCreateCertificateChainEngine. Проверьте целостность цепочки сертификатов УЦ. Может быть связано с ограничениями доменных политик на компьютере."},
    {kErrNoRequestInCMC, u"В структуре CMC не найден запрос на сертификат"},
    {kErrNotForTumar, u"Функция не поддерживается криптопрвайдером Tumar CSP."},
    {kErrCertKeyMismatch, u"Сертификат содержит открытый ключ не соответствующий секретному ключу в контейнере."},
    {kErrBadSMIMECapabilities, u"Неверное значение параметра SMIME Capabilities."},
    {kErrKeyWrite, u"Ошибка записи секретного ключа"},
    {kErrKeyRead, u"Ошибка чтения секретного ключа"},
    {kErrKeyNotFound, u"Секретный ключ не найден"},
    {kErrCancelled, u"Операция прервана пользователем"},
    {kErrReaderList, u"Невозможно заполнить список считывателей"},
    {kErrSafeTouchNotFound, u"Считываетель SAFETECH SafeTouch не найден"},
    {kErrPfxNotLoaded, u"Не загружены функции работы с PKCS#12"},
    {kErrPfxBroken, u"Ошибка в контейнере PKCS#12"},
    {kErrPfxNoKey, u"Нет ключа в контейнере PKCS#12"},
    {kErrPasswordNotSupported, u"Контейнер ключей не поддерживает функции установки/смены пароля"},
    {kErrBadPassword, u"Неверный пароль, либо контейнер секретных ключей испорчен"},
    {kErrContainerBroken, u"Контейнер секретных ключей испорчен"},
    {kErrBadTokenSerial, u"Некорректный серийный номер USB-токена"},
    {kErrBadCertTemplate, u"Неверное значение параметра с шаблоном сертификата"},
    {kErrContainerNotFound, u"Контейнер секретных ключей не найден"},
    {kErrCRLChainIncomplete, u"Отсутствует полная цепочка CRL"},
    {kErrBadSignBlock, u"Некорректный блок сообщения для подписи"},
    {kErrUnknownOID, u"Встречен незарегистрированный OID"},
    {kErrBadAltNames, u"Параметр \"Key gen - Subject AltNames\" задан неверно"},
    {kErrKeyPeriod, u"Срок действия секретных ключей истек (или не настал)"},
    {kErrGostKeyIntegrity, u"Нарушена целостность ключей при использовании алгоритма ГОСТ 28147-89 "},
    {kErrSignKeyPairBroken, u"Искажена ключевая пара цифровой подписи"},
    {kErrRandomTest1K, u"Не прошел статистический контроль последовательности ДСЧ на материале 1 Кбайт"},
    {kErrRandomTest18K, u"Не прошел статистический контроль последовательности ДСЧ на материале 18 Кбайт"},
    {kErrGostGamma, u"Ошибка в режиме гаммирования алгоритма ГОСТ 28147-89"},
    {kErrProviderBadParams, u"Неправильные параметры"},
    {kErrGostFeedbackGamma, u"Ошибка в режиме гаммирования с обратной связью алгоритма ГОСТ 28147-89"},
    {kErrProviderSelfTest, u"Ошибка, обнаруженная при тестировании функций провайдера"},
    {kErrKeyMediaRemoved, u"При закрытии ключевого контейнера в считывателе отсутствует или подменен ключевой носитель"},
};

// Copies the codes into a static array sized to the table, in table order, so codes[i] always
// matches kErrorTexts[i]. It is called only from the function-local static in EngineErrorCodes.
// The language therefore runs it once, on the first call, and makes that initialization
// thread-safe.
int32_t* MakeCodeList() {
  static int32_t codes[std::size(kErrorTexts)];
  for (size_t i = 0; i < std::size(kErrorTexts); ++i) codes[i] = kErrorTexts[i].Code;
  return codes;
}

// The hooks are held as atomics so that SetCapiErrorSource and readers on other threads never race
// on the pointer value. A nullptr hook selects the built-in source for that lookup.
std::atomic<TGetLastErrorFunc> gLastError{nullptr};
std::atomic<TGetSystemErrorTextFunc> gSystemText{nullptr};

}  // namespace

// Binary search over kErrorTexts, which is correct only while the rows stay in ascending Code
// order. An unknown code yields nullptr, so callers must check the result before using the text.
const char16_t* EngineErrorText(int32_t Code) {
  const auto* end = std::end(kErrorTexts);
  // The comparator takes (row, code) in that order, which is the argument order lower_bound
  // requires. The search returns the first row whose Code is not less than the requested one. For
  // example, a code that falls between two rows lands on the larger row, and a code above the last
  // row lands on end.
  const auto* it = std::lower_bound(std::begin(kErrorTexts), end, Code,
                                    [](const TErrorText& e, int32_t c) { return e.Code < c; });
  // The equality test rejects the larger row that lower_bound returns for a missing code, and the
  // end check covers codes beyond the table.
  return (it != end && it->Code == Code) ? it->Text : nullptr;
}

// Count is rewritten on every call and always equals the number of table rows. The returned array
// lives for the whole program run, and the caller must not free or modify it.
const int32_t* EngineErrorCodes(int32_t& Count) {
  static const int32_t* codes = MakeCodeList();
  Count = static_cast<int32_t>(std::size(kErrorTexts));
  return codes;
}

// Either argument may be nullptr, which restores the built-in source for that lookup only. The two
// hooks are stored independently of each other.
void SetCapiErrorSource(TGetLastErrorFunc LastError, TGetSystemErrorTextFunc SystemText) {
  gLastError.store(LastError);
  gSystemText.store(SystemText);
}

uint32_t CapiGetLastError() {
  // The hook is loaded once into a local, so the null check and the call always use the same
  // pointer, even if SetCapiErrorSource replaces the hook in between.
  const TGetLastErrorFunc f = gLastError.load();
  return f ? f() : GetCAPILastError();
}

String SystemErrorText(uint32_t Code) {
  // A hook's String is returned as it is. Without a hook, the built-in GetSystemErrorText fills a
  // local String, which is then returned.
  if (const TGetSystemErrorTextFunc f = gSystemText.load()) return f(Code);
  String text;
  GetSystemErrorText(Code, text);
  return text;
}

// Returns the current Crypto API last error as the engine code when it is nonzero, and otherwise
// returns FallbackCode. Either way, one debug line is sent that includes Context.
int32_t RecordCapiError(const String& Context, int32_t FallbackCode) {
  // The error is read first, before the formatting and debug-output calls run.
  const uint32_t e = CapiGetLastError();
  if (e != 0) {
    // Values above 0x7FFFFFFF, such as error codes with the high bit set, come out negative after
    // this conversion. The conversion is modular on two's-complement targets and defined that way
    // since C++20.
    const int32_t code = static_cast<int32_t>(e);
    // The logged line carries the signed code, the caller's context and the system text for the
    // unsigned value.
    SendCryptDebugText(Format(u"Error %d: %s. %s", {code, Context, SystemErrorText(e)}));
    return code;
  }
  // When the last error is 0, the log records that 0 was replaced by the fallback. FallbackCode is
  // then returned unchanged, even when the caller passed 0.
  SendCryptDebugText(Format(u"Error %d replaced by %d: %s", {0, FallbackCode, Context}));
  return FallbackCode;
}

}  // namespace korvel::signcore
