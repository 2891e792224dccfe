#include "emulator/errors.h"

#include <string_view>

namespace emulator {
namespace {

struct ErrorText {
  Code code;
  std::string_view description;
  std::string_view recommendation;
};

constexpr ErrorText kErrors[] = {
    {Code::Ok, "Ошибок нет", ""},
    {Code::NoConnection, "Нет связи", "Проверьте питание и подключение ККТ и настройки связи"},
    {Code::BadSettings, "Неверные настройки", "Передайте настройки объектом JSON"},
    {Code::BadParam, "Неверное значение параметра", "Проверьте значения параметров"},
    {Code::MissingParam, "Не задан обязательный параметр", "Задайте параметр перед вызовом метода"},
    {Code::NotSupported, "Не поддерживается в данной версии", ""},
    {Code::ShiftOpened, "Смена уже открыта", "Закройте смену"},
    {Code::ShiftClosed, "Смена закрыта - операция невозможна", "Откройте смену"},
    {Code::ShiftExpired, "Смена превысила 24 часа", "Закройте смену"},
    {Code::ReceiptOpened, "Открыт чек - операция невозможна", "Закройте или отмените чек"},
    {Code::ReceiptClosed, "Чек не открыт", "Откройте чек"},
    {Code::PaymentShort, "Сумма оплаты меньше суммы чека", "Внесите оплату на недостающую сумму"},
    {Code::ReceiptEmpty, "В чеке нет позиций", "Зарегистрируйте хотя бы одну позицию"},
    {Code::ImcCheckBusy, "Проверка КМ уже выполняется", "Примите, отклоните или прервите текущую проверку КМ"},
    {Code::ImcNoCheck, "Проверка КМ не начата", "Начните проверку КМ"},
    {Code::ImcCheckNotReady, "Проверка КМ не завершена", "Запросите статус проверки КМ"},
    {Code::ImcNotAccepted, "КМ не проверен", "Проверьте КМ и примите его перед регистрацией"},
    {Code::ImcNotPermitted, "Работа с КМ не разрешена ТС ПИоТ", "Дождитесь разрешения ТС ПИоТ"},
    {Code::ImcRejected, "КМ не прошёл проверку - продажа запрещена", "Отклоните КМ"},
    {Code::BadJson, "Неверный формат JSON-задания", "Проверьте текст задания"},
    {Code::UnknownTask, "Неизвестный тип задания", "Проверьте поле \"type\" задания"},
    {Code::UnknownMethod, "Неизвестный метод", "Проверьте поле \"methodName\""},
    {Code::Internal, "Внутренняя ошибка драйвера", ""},
};

const ErrorText& textOf(Code code) {
  for (const auto& e : kErrors)
    if (e.code == code) return e;
  return kErrors[std::size(kErrors) - 1];
}

}  // namespace

Failure failure(Code code) {
  const auto& e = textOf(code);
  return {static_cast<int>(code), std::string(e.description), std::string(e.recommendation)};
}

Failure failure(Code code, std::string description) {
  Failure f = failure(code);
  f.description = std::move(description);
  return f;
}

std::unexpected<Failure> missingParam(int id) {
  return fail(Code::MissingParam, "Не задан обязательный параметр " + std::to_string(id));
}

std::unexpected<Failure> badParam(int id) {
  return fail(Code::BadParam, "Неверное значение параметра " + std::to_string(id));
}

}  // namespace emulator
