"use strict";
// The page's texts in Spanish and English (same keys, same order), the translation
// functions and the stored preferences. Loaded before main.js; T, TError, Idioma, loadPrefs
// and savePrefs are globals of the page.

const TEXTOS = {
  es: {
    // general
    ajustes: "Ajustes",
    cerrar: "Cerrar",
    activar: "Activar",
    quitar: "Quitar",
    ver: "Ver",
    cambiar: "Cambiar…",
    cancelar: "Cancelar",
    contrasena: "Contraseña",
    mostrarOcultar: "Mostrar u ocultar",
    mostrarOcultarAria: "Mostrar u ocultar la contraseña",
    // menu notice
    ahoraNo: "Ahora no",
    ahoraNoTitulo: "No volver a avisar para esta copia de Morvek",
    // settings
    menuClicDerecho: "Menú del clic derecho",
    activarTodos: "Activar para todo el equipo",
    activarTodosTitulo: "Pide permiso de administrador",
    quitarExplorador: "Quitar del Explorador",
    abrirDobleClic: "Abrir con doble clic",
    usarMorvek: "Usar Morvek",
    elegirTipos: "Elegir tipos…",
    elegirTiposTitulo: "Abre Configuración de Windows para elegir qué tipos abre Morvek",
    reactivar: "Volver a activar",
    usarMorvekTitulo: "Registra Morvek y abre Configuración de Windows",
    dejarMorvek: "Dejar de usar Morvek",
    cerrarSola: "Cerrar la ventana sola al terminar una acción del menú",
    idioma: "Idioma",
    idiomaAuto: "Automático (el de Windows)",
    acercaDeMorvek: "Acerca de Morvek",
    // about
    acercaDe: "Acerca de",
    acercaDesc: "Comprime y extrae archivos sin complicaciones.",
    creaYAbre: "Crea y abre",
    soloAbre: "Solo abre",
    licenciaMit: "Morvek es software libre con licencia MIT.",
    verAvisos: "Ver avisos de terceros",
    invitarCafe: "Invitar un café",
    invitarCafeTitulo: "Apoya el desarrollo de Morvek",
    creditos: "Créditos",
    creditosLibs:
      "Escrito en C++. La ventana es de <strong>WebKitGTK</strong> (BSD de 2 cláusulas, con partes LGPL) y <strong>JavaScriptCore</strong> (BSD de 2 cláusulas, con partes LGPL), sobre <strong>GTK 3</strong> (LGPL 2.1 o posterior), <strong>GdkPixbuf</strong> (LGPL 2.1 o posterior), <strong>libsoup</strong> (LGPL 2.1 o posterior) y <strong>GLib</strong> (LGPL 2.1 o posterior); el JSON se lee y escribe con <strong>nlohmann/json</strong> (MIT), que va compilada dentro del programa. Los formatos se leen y escriben con <strong>zlib</strong> (licencia zlib), <strong>libdeflate</strong> (MIT), <strong>liblzma</strong> (dominio público), <strong>bzip2</strong> (licencia tipo BSD), <strong>zstd</strong> (BSD de 3 cláusulas o GPL 2), <strong>OpenSSL</strong> (Apache 2.0) y <strong>UnRAR</strong> (licencia de UnRAR, más abajo); las páginas de la ventana van comprimidas con <strong>Brotli</strong> (MIT).",
    creditosRar:
      "RAR y UnRAR pertenecen a su autor. Morvek solo abre archivos RAR, porque la licencia de UnRAR no permite crearlos; esa licencia pide incluir <em>el párrafo siguiente</em>:",
    version: "Versión {v} · Linux {arch}",
    // dropzone
    dzTitulo: "Arrastra archivos o carpetas aquí",
    dzSub: "Para comprimirlos, o un comprimido para ver lo que tiene y extraerlo",
    elegirArchivos: "Elegir archivos",
    oArrastraAqui: "o arrástralos aquí",
    carpeta: "Carpeta",
    abrirComprimido: "Abrir comprimido",
    // compress panel
    seleccionado: "Seleccionado",
    formato: "Formato",
    compresion: "Compresión",
    nivelStore: "Sin comprimir",
    nivelFast: "Rápida",
    nivelBalanced: "Normal",
    nivelMax: "Máxima",
    guardarComo: "Guardar como",
    opciones: "Opciones",
    protegerContrasena: "Proteger con <strong>contraseña</strong>",
    repetir: "Repetir",
    ocultarNombres: "Ocultar también los nombres de los archivos",
    verificarAlTerminar: "Verificar al terminar",
    verificarTitulo: "Abre el comprimido recién creado y comprueba que todo se lee bien",
    dividirEnPartes: "Dividir en partes",
    partesTitulo: "Para mandarlo por correo o guardarlo en discos pequeños",
    noDividir: "No dividir",
    mb25: "25 MB (correo)",
    mb700: "700 MB (CD)",
    gb4: "4 GB (FAT32)",
    enterComprimir: "Enter para comprimir",
    comprimir: "Comprimir",
    // extract panel
    extraerVariosNota: "Cada comprimido se extrae en su propia carpeta, o todos junto a ellos.",
    extraerTodosAqui: "Extraer todos aquí",
    extraerCadaUno: "Extraer cada uno en su carpeta",
    contenido: "Contenido",
    previewAyuda: "Doble clic en un archivo para abrirlo.",
    anadirArchivos: "Añadir archivos",
    anadirArchivosTitulo: "Añade archivos a este zip",
    anadirCarpeta: "Añadir carpeta",
    quitarDelZip: "Quitar del zip",
    quitarDelZipTitulo: "Marca archivos con un clic para quitarlos",
    contrasenaCifrado: "Contraseña <strong>del comprimido</strong>",
    extraerEn: "Extraer en",
    verificar: "Verificar",
    verificarBotonTitulo: "Comprueba que el comprimido se lee sin errores, sin extraer nada",
    crearExe: "Crear .exe",
    crearExeTitulo: "Crea un autoextraíble que se abre sin Morvek",
    extraerAqui: "Extraer aquí",
    extraerAquiTitulo: "Extrae junto al comprimido",
    extraer: "Extraer",
    // progress and result cards
    trabajando: "Trabajando…",
    listo: "Listo",
    nuevaOperacion: "Nueva operación",
    mostrarExplorador: "Mostrar en el Explorador",
    // options summary
    optContrasena: "contraseña",
    optVerificar: "verificar",
    optPartes: "partes de {t}",
    // format hints
    hintZip: "El más compatible: se abre en cualquier equipo.",
    hint7z: "Comprime más y puede ocultar los nombres de los archivos.",
    hintTargz: "Habitual en Linux; rápido.",
    hintTarxz: "Habitual en Linux; comprime mucho.",
    hintTarbz2: "Habitual en Linux; lo abren hasta los equipos antiguos.",
    hintTar: "Junta los archivos sin comprimirlos.",
    hintGz: "Comprime un solo archivo.",
    hintXz: "Comprime mucho un solo archivo.",
    hintBz2: "Comprime un solo archivo; lo abren hasta los equipos antiguos.",
    // selection
    rutasNoExisten: "Lo que elegiste ya no existe. ¿Lo moviste o lo borraste?",
    unArchivo: "1 archivo",
    nArchivos: "{n} archivos",
    unaCarpeta: "1 carpeta",
    nCarpetas: "{n} carpetas",
    nComprimidos: "{n} archivos comprimidos",
    archivoComprimido: "Archivo comprimido",
    elementoAComprimir: "1 elemento a comprimir",
    nElementosAComprimir: "{n} elementos a comprimir",
    kindArchivo: "archivo",
    kindCarpeta: "carpeta",
    // archive contents
    previewAyudaZip: "Doble clic en un archivo para abrirlo; un clic lo marca para quitarlo del zip.",
    yNMas: "… y {n} más",
    bombaAviso:
      "{x} veces lo que pesa. Revisa que tengas espacio y que confíes en quien te lo mandó.",
    nombresCifrados:
      "Los nombres de archivo también están cifrados. Escribe la contraseña para ver el contenido.",
    contenidoUno: "Contenido · 1 archivo{cif}",
    contenidoN: "Contenido · {n} archivos{cif}",
    sufijoCifrado: " · cifrado",
    contenidoCifrado: "Contenido (cifrado)",
    // progress, results and dialogs
    cancelando: "Cancelando…",
    operacionCancelada: "Operación cancelada",
    seCierraEn: "Se cierra en {s} s · ",
    mantenerAbierta: "Mantener abierta",
    unoQuedoFuera: "1 archivo quedó fuera (no se pudo leer)",
    nQuedaronFuera: "{n} archivos quedaron fuera (no se pudieron leer)",
    yaNoExiste: "ya no existe",
    unoYaNoExiste: "1 elemento ya no existe",
    nYaNoExisten: "{n} elementos ya no existen",
    unoElementoFuera: "1 elemento quedó fuera",
    nElementosFuera: "{n} elementos quedaron fuera",
    bombaPrefijo: "Atención: al extraerlo ocupará {t}, ",
    comprimiendo: "Comprimiendo…",
    comprimiendoCifrando: "Comprimiendo y cifrando…",
    abriendoArchivo: "Abriendo {n}…",
    progresoDe: "{a} de {b}",
    faltan: "faltan ~{t}",
    quitarNDelZip: "Quitar {n} del zip",
    dlgAbrirEjecutable: "Abrir un programa",
    ejecutar: "Ejecutar",
    dlgElegirCarpeta: "Elegir carpetas",
    dlgAbrirComprimido: "Abrir un comprimido",
    filtroComprimidos: "Comprimidos",
    filtroTodos: "Todos los archivos",
    dlgQuitarDelZip: "Quitar del zip",
    minutos: "min",
    // error codes and two statistics
    CANCELLED: "Operación cancelada.",
    PASSWORD_REQUIRED: "El archivo está protegido con contraseña.",
    WRONG_PASSWORD: "Contraseña incorrecta.",
    E_IO: "No se pudo leer o guardar un archivo: {d}",
    E_ZIP: "No se pudo leer el zip: {d}",
    E_7Z: "No se pudo leer el 7z: {d}",
    E_RAR: "No se pudo leer el rar: {d}",
    E_FORMATO: "Morvek no abre este tipo de archivo: {d}",
    E_GZ_UNO: "gzip comprime un solo archivo. Para carpetas o varios archivos usa tar.gz.",
    E_NO_EXISTE: "No se encontró: {d}",
    E_NIVEL: "Nivel de compresión inválido: {d}",
    E_INSEGURA:
      "Por seguridad, se bloqueó un archivo que intentaba guardarse fuera de la carpeta elegida: {d}",
    E_NADA: "No elegiste ningún archivo ni carpeta.",
    E_CLAVE_VACIA: "La contraseña no puede estar vacía.",
    E_SIN_ENTRADA: "No está dentro del comprimido: {d}",
    E_SOLO_LECTURA: "Los archivos {d} solo se pueden abrir, no crear.",
    E_INTERNO: "Error interno: {d}",
    E_CONFIG: "No se pudo abrir Configuración de Windows: {d}",
    E_SOLO_WINDOWS: "Solo disponible en Windows.",
    statRelacion: "Tamaño final",
    statTamanoReal: "Tamaño real",
    // passwords
    escribeContrasena: "Escribe una contraseña.",
    noCoinciden: "Las contraseñas no coinciden.",
    avisoAes: "Sin la contraseña no hay forma de recuperar el contenido. Guárdala bien.",
    contrasenaCorta: "Contraseña corta: se recomiendan 8 caracteres o más.",
    contrasenasCoinciden: "Las contraseñas coinciden.",
    repiteContrasena: "Repite la contraseña para confirmarla.",
    // compress
    verificandoCreado: "Verificando el comprimido…",
    verificacionCancelada: " · verificación cancelada",
    noPasaVerificacion:
      "El comprimido se creó, pero tiene errores: {e}. No lo uses; vuelve a crearlo.",
    noSeCreoArchivo: "No se creó ningún archivo.",
    // extract, verify, open
    extrayendo: "Extrayendo…",
    extraccionCompleta: "Extracción completa",
    extraccionDetenida: "Se detuvo la extracción. Lo que ya se extrajo sigue en la carpeta.",
    archivoProtegido: "El archivo está protegido con contraseña. Escríbela y vuelve a extraer.",
    contrasenaIncorrecta: "Contraseña incorrecta.",
    avisoEjecutable: "«{n}» es un programa: al abrirlo, se va a ejecutar.",
    soloSiConfias: "Solo continúa si confías en quien te mandó este archivo.",
    escribeContrasenaAbrir: "Escribe la contraseña para abrir este archivo.",
    verificando: "Verificando…",
    archivoBuenEstado: "El comprimido está en buen estado",
    verificacionDetenida: "Se detuvo la verificación.",
    protegidoVerificar: "El archivo está protegido con contraseña. Escríbela para verificarlo.",
    archivoDanado: "El comprimido parece dañado: {e}",
    nExtraidos: "{n} comprimidos extraídos",
    // zip editing
    anadiendoUno: "Añadiendo 1 elemento…",
    anadiendoN: "Añadiendo {n} elementos…",
    zipCifradoAnadir: "Este zip tiene contraseña. Escríbela para añadirle archivos.",
    seQuitaran: "Se van a quitar del zip. No se puede deshacer:",
    zipCifradoQuitar: "Este zip tiene contraseña. Escríbela para quitarle archivos.",
    quitando: "Quitando del zip…",
    dlgAnadirArchivos: "Añadir archivos al zip",
    dlgAnadirCarpeta: "Añadir una carpeta al zip",
    // self-extractor
    dlgGuardarSfx: "Guardar el autoextraíble",
    creandoSfx: "Creando el autoextraíble…",
    sfxCreado: "Autoextraíble creado",
    sfxAviso:
      "  ·  Windows puede mostrarle un aviso a quien lo reciba, porque el .exe no va firmado",
    // menu and default-app status
    soloWindows: "Solo disponible en Windows.",
    comprobando: "Comprobando…",
    activando: "Activando…",
    noActivado: "No está activado.",
    apuntaOtraCopia:
      "Activado, pero abre otra copia de Morvek ({exe}). Pulsa «Volver a activar» para corregirlo.",
    soloClasico:
      "Activado solo en «Mostrar más opciones». Para verlo en el menú principal de Windows 11, pulsa «Activar para todo el equipo».",
    activadoW11yClasico: "Activado en el menú de Windows 11 y en «Mostrar más opciones».",
    soloClasicoSinMsix:
      "Activado solo en «Mostrar más opciones». Esta copia de Morvek no puede aparecer en el menú principal de Windows 11.",
    activadoGenerico: "Activado. Clic derecho sobre archivos, carpetas o archivos comprimidos.",
    menuTienda:
      "Activado. Viene con la versión de la Microsoft Store y se quita al desinstalar Morvek.",
    puestoPorInstalador: " Lo activó el instalador para todas las cuentas del equipo.",
    soloTuCuenta: " Solo para tu cuenta de Windows.",
    quitarPideAdmin: "Lo puso el instalador: quitarlo pide permiso de administrador",
    quitarPideAdminAsoc: "Lo puso el instalador: dejar de usarlo pide permiso de administrador",
    noEnDesarrollo: "No disponible en desarrollo: la asociación apuntaría al .exe de prueba.",
    dobleClicAbreCon: "El doble clic abre con Morvek: {lista} ({n} de {total} tipos).",
    yaEnAbrirConMaquina:
      "Morvek ya aparece en «Abrir con». Para abrir los comprimidos con doble clic, elígelo en Configuración de Windows.",
    asocTienda:
      "Viene con la versión de la Microsoft Store. Elige en Configuración de Windows qué tipos abre Morvek.",
    yaEnAbrirCon:
      "Morvek ya aparece en «Abrir con». Para el doble clic, elígelo en Configuración de Windows.",
    seAbrenConOtro:
      "Los comprimidos se abren con el programa que ya tenías. Si prefieres Morvek, elígelo en Configuración de Windows.",
    seAbrioConfiguracion:
      "Se abrió Configuración de Windows: elige Morvek en cada tipo de archivo que quieras (.zip, .7z…). Windows pide que ese paso lo hagas tú.",
    // menu notice texts
    avisoNoActivado: "El menú del clic derecho no está activado para tu cuenta.",
    avisoOtraCopia: "El menú del clic derecho abre otra copia de Morvek.",
    avisoSoloMasOpciones: "El menú del clic derecho solo aparece en «Mostrar más opciones».",
    // statistics, result titles, dialog titles and filters
    statArchivos: "Archivos",
    statCarpetas: "Carpetas",
    statOriginal: "Original",
    statComprimido: "Comprimido",
    statFinalValor: "{p} % del original",
    statDelComprimido: "Comprimido",
    statExtraido: "Extraído",
    statAutoextraible: "Autoextraíble",
    statTiempo: "Tiempo",
    statVelocidad: "Velocidad",
    creado: "Comprimido creado",
    creadoClave: "Comprimido creado con contraseña",
    creadoVerificado: "Comprimido creado y verificado",
    creadoClaveVerificado: "Comprimido creado con contraseña y verificado",
    verificadosSinErrores: "{n} archivos comprobados sin errores.",
    dobleClicAbrir: "Doble clic para abrirlo",
    dlgElegirArchivos: "Elegir archivos",
    dlgGuardarComo: "Guardar como",
    dlgExtraerEn: "Extraer en",
    filtroComprimidoExt: "Comprimido .{ext}",
    filtroAutoextraible: "Autoextraíble",
    algoSalioMal: "Algo salió mal",
  },
  en: {
    // general
    ajustes: "Settings",
    cerrar: "Close",
    activar: "Turn on",
    quitar: "Remove",
    ver: "View",
    cambiar: "Change…",
    cancelar: "Cancel",
    contrasena: "Password",
    mostrarOcultar: "Show or hide",
    mostrarOcultarAria: "Show or hide the password",
    // menu notice
    ahoraNo: "Not now",
    ahoraNoTitulo: "Don't remind me again for this copy of Morvek",
    // settings
    menuClicDerecho: "Right-click menu",
    activarTodos: "Turn on for everyone",
    activarTodosTitulo: "Asks for administrator permission",
    quitarExplorador: "Remove from Explorer",
    abrirDobleClic: "Open with a double-click",
    usarMorvek: "Use Morvek",
    elegirTipos: "Choose types…",
    elegirTiposTitulo: "Opens Windows Settings to choose which types Morvek opens",
    reactivar: "Turn on again",
    usarMorvekTitulo: "Registers Morvek and opens Windows Settings",
    dejarMorvek: "Stop using Morvek",
    cerrarSola: "Close the window by itself after a menu action",
    idioma: "Language",
    idiomaAuto: "Automatic (Windows' language)",
    acercaDeMorvek: "About Morvek",
    // about
    acercaDe: "About",
    acercaDesc: "Compress and extract files without fuss.",
    creaYAbre: "Creates and opens",
    soloAbre: "Opens only",
    licenciaMit: "Morvek is free software under the MIT licence.",
    verAvisos: "View third-party notices",
    invitarCafe: "Buy me a coffee",
    invitarCafeTitulo: "Support Morvek's development",
    creditos: "Credits",
    creditosLibs:
      "Written in C++. The window is <strong>WebKitGTK</strong> (2-clause BSD, with LGPL parts) and <strong>JavaScriptCore</strong> (2-clause BSD, with LGPL parts), on <strong>GTK 3</strong> (LGPL 2.1 or later), <strong>GdkPixbuf</strong> (LGPL 2.1 or later), <strong>libsoup</strong> (LGPL 2.1 or later) and <strong>GLib</strong> (LGPL 2.1 or later); JSON is read and written with <strong>nlohmann/json</strong> (MIT), which is compiled into the program. Formats are read and written with <strong>zlib</strong> (zlib licence), <strong>libdeflate</strong> (MIT), <strong>liblzma</strong> (public domain), <strong>bzip2</strong> (BSD-style licence), <strong>zstd</strong> (3-clause BSD or GPL 2), <strong>OpenSSL</strong> (Apache 2.0) and <strong>UnRAR</strong> (UnRAR licence, below); the window's pages are packed with <strong>Brotli</strong> (MIT).",
    creditosRar:
      "RAR and UnRAR belong to their author. Morvek only opens RAR archives, because the UnRAR licence does not allow creating them; that licence requires <em>the following paragraph</em>:",
    version: "Version {v} · Linux {arch}",
    // dropzone
    dzTitulo: "Drag files or folders here",
    dzSub: "To compress them, or an archive to see what it holds and extract it",
    elegirArchivos: "Choose files",
    oArrastraAqui: "or drag them here",
    carpeta: "Folder",
    abrirComprimido: "Open archive",
    // compress panel
    seleccionado: "Selected",
    formato: "Format",
    compresion: "Compression",
    nivelStore: "None",
    nivelFast: "Fast",
    nivelBalanced: "Normal",
    nivelMax: "Maximum",
    guardarComo: "Save as",
    opciones: "Options",
    protegerContrasena: "Protect with a <strong>password</strong>",
    repetir: "Repeat",
    ocultarNombres: "Hide the file names too",
    verificarAlTerminar: "Check when done",
    verificarTitulo: "Opens the new archive and checks that everything reads back",
    dividirEnPartes: "Split into parts",
    partesTitulo: "To send it by email or store it on small drives",
    noDividir: "Don't split",
    mb25: "25 MB (email)",
    mb700: "700 MB (CD)",
    gb4: "4 GB (FAT32)",
    enterComprimir: "Enter to compress",
    comprimir: "Compress",
    // extract panel
    extraerVariosNota: "Each archive is extracted into a folder of its own, or all next to them.",
    extraerTodosAqui: "Extract all here",
    extraerCadaUno: "Extract each to its folder",
    contenido: "Contents",
    previewAyuda: "Double-click a file to open it.",
    anadirArchivos: "Add files",
    anadirArchivosTitulo: "Add files to this zip",
    anadirCarpeta: "Add folder",
    quitarDelZip: "Remove from the zip",
    quitarDelZipTitulo: "Click files to mark them for removal",
    contrasenaCifrado: "Archive <strong>password</strong>",
    extraerEn: "Extract to",
    verificar: "Check",
    verificarBotonTitulo: "Checks that the archive reads without errors, extracting nothing",
    crearExe: "Create .exe",
    crearExeTitulo: "Creates a self-extractor that opens without Morvek",
    extraerAqui: "Extract here",
    extraerAquiTitulo: "Extracts next to the archive",
    extraer: "Extract",
    // progress and result cards
    trabajando: "Working…",
    listo: "Done",
    nuevaOperacion: "New task",
    mostrarExplorador: "Show in Explorer",
    // options summary
    optContrasena: "password",
    optVerificar: "check",
    optPartes: "{t} parts",
    // format hints
    hintZip: "The most compatible: opens on any computer.",
    hint7z: "Compresses more and can hide the file names.",
    hintTargz: "Common on Linux; fast.",
    hintTarxz: "Common on Linux; compresses a lot.",
    hintTarbz2: "Common on Linux; even old computers open it.",
    hintTar: "Bundles the files without compressing them.",
    hintGz: "Compresses a single file.",
    hintXz: "Compresses a single file a lot.",
    hintBz2: "Compresses a single file; even old computers open it.",
    // selection
    rutasNoExisten: "What you chose no longer exists. Was it moved or deleted?",
    unArchivo: "1 file",
    nArchivos: "{n} files",
    unaCarpeta: "1 folder",
    nCarpetas: "{n} folders",
    nComprimidos: "{n} archives",
    archivoComprimido: "Archive",
    elementoAComprimir: "1 item to compress",
    nElementosAComprimir: "{n} items to compress",
    kindArchivo: "file",
    kindCarpeta: "folder",
    // archive contents
    previewAyudaZip: "Double-click a file to open it; a click marks it for removal from the zip.",
    yNMas: "… and {n} more",
    bombaAviso: "{x} times its size. Make sure you have room and that you trust whoever sent it.",
    nombresCifrados: "The file names are encrypted too. Type the password to see the contents.",
    contenidoUno: "Contents · 1 file{cif}",
    contenidoN: "Contents · {n} files{cif}",
    sufijoCifrado: " · encrypted",
    contenidoCifrado: "Contents (encrypted)",
    // progress, results and dialogs
    cancelando: "Cancelling…",
    operacionCancelada: "Cancelled",
    seCierraEn: "Closing in {s} s · ",
    mantenerAbierta: "Keep open",
    unoQuedoFuera: "1 file was left out (could not be read)",
    nQuedaronFuera: "{n} files were left out (could not be read)",
    yaNoExiste: "no longer exists",
    unoYaNoExiste: "1 item no longer exists",
    nYaNoExisten: "{n} items no longer exist",
    unoElementoFuera: "1 item was left out",
    nElementosFuera: "{n} items were left out",
    bombaPrefijo: "Warning: once extracted it will take up {t}, ",
    comprimiendo: "Compressing…",
    comprimiendoCifrando: "Compressing and encrypting…",
    abriendoArchivo: "Opening {n}…",
    progresoDe: "{a} of {b}",
    faltan: "~{t} left",
    quitarNDelZip: "Remove {n} from the zip",
    dlgAbrirEjecutable: "Open a program",
    ejecutar: "Run",
    dlgElegirCarpeta: "Choose folders",
    dlgAbrirComprimido: "Open an archive",
    filtroComprimidos: "Archives",
    filtroTodos: "All files",
    dlgQuitarDelZip: "Remove from the zip",
    minutos: "min",
    // error codes and two statistics
    CANCELLED: "Cancelled.",
    PASSWORD_REQUIRED: "This archive is password-protected.",
    WRONG_PASSWORD: "Wrong password.",
    E_IO: "Couldn't read or save a file: {d}",
    E_ZIP: "Couldn't read the zip: {d}",
    E_7Z: "Couldn't read the 7z: {d}",
    E_RAR: "Couldn't read the rar: {d}",
    E_FORMATO: "Morvek can't open this type of file: {d}",
    E_GZ_UNO: "gzip compresses a single file. For folders or several files use tar.gz.",
    E_NO_EXISTE: "Not found: {d}",
    E_NIVEL: "Invalid compression level: {d}",
    E_INSEGURA:
      "For your safety, a file that tried to save itself outside the chosen folder was blocked: {d}",
    E_NADA: "You didn't choose any file or folder.",
    E_CLAVE_VACIA: "The password cannot be empty.",
    E_SIN_ENTRADA: "Not inside the archive: {d}",
    E_SOLO_LECTURA: "{d} files can only be opened, not created.",
    E_INTERNO: "Internal error: {d}",
    E_CONFIG: "Windows Settings could not be opened: {d}",
    E_SOLO_WINDOWS: "Only available on Windows.",
    statRelacion: "Final size",
    statTamanoReal: "Actual size",
    // passwords
    escribeContrasena: "Type a password.",
    noCoinciden: "The passwords don't match.",
    avisoAes: "Without the password there is no way to recover the contents. Keep it safe.",
    contrasenaCorta: "Short password: 8 characters or more is recommended.",
    contrasenasCoinciden: "The passwords match.",
    repiteContrasena: "Repeat the password to confirm it.",
    // compress
    verificandoCreado: "Checking the archive…",
    verificacionCancelada: " · check cancelled",
    noPasaVerificacion:
      "The archive was created, but it has errors: {e}. Don't use it; create it again.",
    noSeCreoArchivo: "No file was created.",
    // extract, verify, open
    extrayendo: "Extracting…",
    extraccionCompleta: "Extraction complete",
    extraccionDetenida: "Extraction stopped. What was already extracted stays in the folder.",
    archivoProtegido: "This archive is password-protected. Type the password and extract again.",
    contrasenaIncorrecta: "Wrong password.",
    avisoEjecutable: "“{n}” is a program: opening it will run it.",
    soloSiConfias: "Only continue if you trust whoever sent you this file.",
    escribeContrasenaAbrir: "Type the password to open this file.",
    verificando: "Checking…",
    archivoBuenEstado: "The archive is in good shape",
    verificacionDetenida: "The check was stopped.",
    protegidoVerificar: "This archive is password-protected. Type the password to check it.",
    archivoDanado: "The archive looks damaged: {e}",
    nExtraidos: "{n} archives extracted",
    // zip editing
    anadiendoUno: "Adding 1 item…",
    anadiendoN: "Adding {n} items…",
    zipCifradoAnadir: "This zip has a password. Type it to add files.",
    seQuitaran: "These will be removed from the zip. This can't be undone:",
    zipCifradoQuitar: "This zip has a password. Type it to remove files.",
    quitando: "Removing from the zip…",
    dlgAnadirArchivos: "Add files to the zip",
    dlgAnadirCarpeta: "Add a folder to the zip",
    // self-extractor
    dlgGuardarSfx: "Save the self-extractor",
    creandoSfx: "Creating the self-extractor…",
    sfxCreado: "Self-extractor created",
    sfxAviso: "  ·  Windows may warn whoever receives it, because the .exe isn't signed",
    // menu and default-app status
    soloWindows: "Only available on Windows.",
    comprobando: "Checking…",
    activando: "Turning on…",
    noActivado: "Not turned on.",
    apuntaOtraCopia:
      "Turned on, but it opens another copy of Morvek ({exe}). Press “Turn on again” to fix it.",
    soloClasico:
      "Turned on only under “Show more options”. To see it in the main Windows 11 menu, press “Turn on for everyone”.",
    activadoW11yClasico: "Turned on in the Windows 11 menu and under “Show more options”.",
    soloClasicoSinMsix:
      "Turned on only under “Show more options”. This copy of Morvek can't appear in the main Windows 11 menu.",
    activadoGenerico: "Turned on. Right-click files, folders or archives.",
    menuTienda:
      "Turned on. It comes with the Microsoft Store version and goes away when you uninstall Morvek.",
    puestoPorInstalador: " The installer turned it on for every account on this PC.",
    soloTuCuenta: " For your Windows account only.",
    quitarPideAdmin: "The installer set it up: removing it asks for administrator permission",
    quitarPideAdminAsoc: "The installer set it up: undoing it asks for administrator permission",
    noEnDesarrollo: "Not available in development: the association would point at the test .exe.",
    dobleClicAbreCon: "Double-click opens with Morvek: {lista} ({n} of {total} types).",
    yaEnAbrirConMaquina:
      "Morvek already shows up in “Open with”. To open archives by double-clicking, pick it in Windows Settings.",
    asocTienda:
      "It comes with the Microsoft Store version. Choose in Windows Settings which types Morvek opens.",
    yaEnAbrirCon:
      "Morvek already shows up in “Open with”. For double-click, pick it in Windows Settings.",
    seAbrenConOtro:
      "Archives open with the program you already had. If you prefer Morvek, pick it in Windows Settings.",
    seAbrioConfiguracion:
      "Windows Settings is open: pick Morvek for each file type you want (.zip, .7z…). Windows requires you to make that choice yourself.",
    // menu notice texts
    avisoNoActivado: "The right-click menu is not turned on for your account.",
    avisoOtraCopia: "The right-click menu opens another copy of Morvek.",
    avisoSoloMasOpciones: "The right-click menu only appears under “Show more options”.",
    // statistics, result titles, dialog titles and filters
    statArchivos: "Files",
    statCarpetas: "Folders",
    statOriginal: "Original",
    statComprimido: "Compressed",
    statFinalValor: "{p}% of original",
    statDelComprimido: "Archive",
    statExtraido: "Extracted",
    statAutoextraible: "Self-extractor",
    statTiempo: "Time",
    statVelocidad: "Speed",
    creado: "Archive created",
    creadoClave: "Archive created with a password",
    creadoVerificado: "Archive created and checked",
    creadoClaveVerificado: "Archive created with a password and checked",
    verificadosSinErrores: "{n} files checked with no errors.",
    dobleClicAbrir: "Double-click to open it",
    dlgElegirArchivos: "Choose files",
    dlgGuardarComo: "Save as",
    dlgExtraerEn: "Extract to",
    filtroComprimidoExt: ".{ext} archive",
    filtroAutoextraible: "Self-extractor",
    algoSalioMal: "Something went wrong",
  },
};

// Fills every {name} of `text` whose name is in `values`, in one pass: a value that itself
// holds braces or "$&" goes in as it is and is never filled again.
function rellenar(text, values) {
  if (!values) return text;
  return text.replace(/\{(\w+)\}/g, (whole, name) =>
    Object.hasOwn(values, name) ? String(values[name]) : whole,
  );
}

const Idioma = (() => {
  let actual = "es";

  // "es" or "en" for a stored preference; anything else follows the web view's language.
  function calcular(preferencia, lenguaje = navigator.language) {
    if (preferencia === "es" || preferencia === "en") return preferencia;
    const code = String(lenguaje || "es").toLowerCase();
    return code.startsWith("es") ? "es" : "en";
  }

  // Makes `code` the page's language and redraws every marked element.
  function aplicar(code) {
    actual = code;
    document.documentElement.lang = code;
    const marks = [
      ["data-t", (el, text) => (el.textContent = text)],
      ["data-t-html", (el, text) => (el.innerHTML = text)], // our own texts only
      ["data-t-title", (el, text) => (el.title = text)],
      ["data-t-aria", (el, text) => el.setAttribute("aria-label", text)],
      ["data-t-ph", (el, text) => (el.placeholder = text)],
      ["data-t-after", (el, text) => el.setAttribute("data-after", text)],
    ];
    for (const [attribute, put] of marks) {
      for (const el of document.querySelectorAll("[" + attribute + "]")) {
        put(el, T(el.getAttribute(attribute)));
      }
    }
  }

  return {
    calcular,
    aplicar,
    get actual() {
      return actual;
    },
  };
})();

// The text of `key` in the current language (Spanish, then the key itself, as fallbacks),
// with `values` filled in.
function T(key, values) {
  const table = TEXTOS[Idioma.actual] || TEXTOS.es;
  let text = key;
  if (Object.hasOwn(table, key)) text = table[key];
  else if (Object.hasOwn(TEXTOS.es, key)) text = TEXTOS.es[key];
  return rellenar(text, values);
}

// The message for an error string of the backend: a known code with its detail in {d};
// anything else as it came, its first U+0001 shown as ": ".
function TError(error) {
  const text = String(error);
  const cut = text.indexOf("\u0001");
  const code = cut < 0 ? text : text.slice(0, cut);
  const detail = cut < 0 ? "" : text.slice(cut + 1);
  const table = TEXTOS[Idioma.actual] || TEXTOS.es;
  if (Object.hasOwn(table, code)) return rellenar(table[code], { d: detail });
  return cut < 0 ? text : code + ": " + detail;
}

const PREFS_KEY = "morvek.prefs";
const CTX_NOTICE_KEY = "morvek.ctxNoticeFor";
const PREFS_DEFAULTS = Object.freeze({
  format: "zip",
  level: "balanced",
  autoClose: true,
  verifyAfter: false,
  volumeSize: "0",
  idioma: "auto",
});

// The defaults overlaid with what storage holds; the defaults alone when storage cannot be
// read or holds no JSON object. Read anew on every call.
function loadPrefs() {
  const prefs = { ...PREFS_DEFAULTS };
  try {
    const stored = JSON.parse(window.localStorage.getItem(PREFS_KEY));
    if (stored && typeof stored === "object" && !Array.isArray(stored)) {
      for (const [name, value] of Object.entries(stored)) {
        if (name !== "__proto__") prefs[name] = value;
      }
    }
  } catch {
    // unavailable storage or not JSON: the defaults
  }
  return prefs;
}

// Stores the preferences with `changes` applied and answers them; a storage failure only
// means they are not remembered.
function savePrefs(changes) {
  const prefs = Object.assign(loadPrefs(), changes);
  try {
    window.localStorage.setItem(PREFS_KEY, JSON.stringify(prefs));
  } catch {
    // not remembered
  }
  return prefs;
}
