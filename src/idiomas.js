"use strict";
// Text tables of the page, Spanish first.
const TEXTOS = {
  es: { listo: "Morvek {v} listo." },
  en: { listo: "Morvek {v} ready." },
};

function T(key, values) {
  const text = (TEXTOS.es[key] || key);
  return text.replace(/\{(\w+)\}/g, (_, name) => (values && name in values ? values[name] : ""));
}
