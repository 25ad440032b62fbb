// French (Canada) texts of the interface resources, for FrenchCanada.dll. Same names as
// lang/en-US.h, which is the reference for what each text is. Written in UTF-8.
// Chosen by lang/texts.h; holds #defines only.
#pragma code_page(65001)

#define VT_RC_LANGUAGE LANG_FRENCH, SUBLANG_FRENCH_CANADIAN

#define VT_TXT_MENU_TRAY        "&Zone de notification"
#define VT_TXT_MENU_START       "&Démarrer"
#define VT_TXT_MENU_SUSPEND     "&Suspendre"
#define VT_TXT_MENU_DISCONNECT  "Déconnecter le &visualiseur"
#define VT_TXT_MENU_CONFIGURE   "&Configurer…"
#define VT_TXT_MENU_HELP        "&Aide"
#define VT_TXT_MENU_ABOUT       "À &propos de Vantrel-Bridge"
#define VT_TXT_MENU_EXIT        "&Quitter"

// At most 63 characters each (the tray record's limit): the second line is shorter than
// a word-for-word translation would be, so that "En négociation" still fits.
#define VT_TXT_TIP_CONNECTED    "État : Connecté\nCliquez sur l'icône pour voir le menu."
#define VT_TXT_TIP_WAITING      "État : En attente\nCliquez sur l'icône pour voir le menu."
#define VT_TXT_TIP_SUSPENDED    "État : Suspendu\nCliquez sur l'icône pour voir le menu."
#define VT_TXT_TIP_RETRYING     "État : Attente du port\nCliquez sur l'icône pour voir le menu."
#define VT_TXT_TIP_STRANDED     "État : Synchro bloquée\nCliquez sur l'icône pour voir le menu."
#define VT_TXT_TIP_NEGOTIATING  "État : En négociation\nCliquez sur l'icône pour voir le menu."
// The product's name goes in front of the texts above; these have 127 characters.
#define VT_TXT_TIP_CONNECTED_TO "%s : connecté à %s depuis %s\nCliquez sur l'icône pour voir le menu."
#define VT_TXT_TIP_TIME         "%u h %02u"

#define VT_TXT_BALLOON_CONNECTED "%s contrôle l'appareil de poche"
#define VT_TXT_BALLOON_LEFT      "%s ne contrôle plus l'appareil de poche"

#define VT_TXT_ASK_CAPTION      "Vantrel-Bridge"
#define VT_TXT_ASK_TEXT         "Le visualiseur à l'adresse %s demande à contrôler l'appareil de poche. L'autoriser?"
#define VT_TXT_ASK_ALLOW        "&Autoriser"
#define VT_TXT_ASK_DENY         "&Refuser"
#define VT_TXT_ASK_SILENCE      "Faute de réponse d'ici 15 secondes, il est refusé."
#define VT_TXT_ASK_SILENCE_COUNT "Faute de réponse d'ici %u secondes, il est refusé."
#define VT_TXT_ASK_SILENCE_ONE  "Faute de réponse d'ici 1 seconde, il est refusé."

#define VT_TXT_BAR_TEXT         "%s contrôle l'appareil de poche depuis %s"
#define VT_TXT_BAR_DISCONNECT   "Déconnecter"

#define VT_TXT_RAPI_DLL_LOAD_ERROR  "Erreur au chargement de la DLL d'ActiveSync. Assurez-vous qu'ActiveSync est installé!"
#define VT_TXT_RAPI_INIT_FAILED     "Échec de l'initialisation de RAPI"
#define VT_TXT_RAPI_INIT_TIMEOUT    "Délai d'initialisation de RAPI dépassé"
#define VT_TXT_RAPI_INIT_INCOMPLETE "Impossible de terminer l'initialisation de RAPI"

#define VT_TXT_APP_TITLE        "Vantrel-Bridge"

#define VT_TXT_CFG_CAPTION      "Configuration"
#define VT_TXT_OK               "OK"
#define VT_TXT_CANCEL           "Annuler"
#define VT_TXT_CFG_LOGGING      "Journalisation"
#define VT_TXT_CFG_ENABLE       "Activer la journalisation sur l'ordinateur (normalement désactivée)"
#define VT_TXT_CFG_BY_POLICY    "Grisé : défini par votre administrateur."
#define VT_CFG_EXTRA_WIDTH      60
#define VT_TXT_CFG_PERSON       "La personne à cet ordinateur"
#define VT_TXT_CFG_NOTIFY       "&M'avertir quand un visualiseur se connecte ou part"
#define VT_TXT_CFG_ASK          "Me &demander avant qu'un visualiseur prenne le contrôle"

#define VT_TXT_ABOUT_CAPTION    "À propos de Vantrel-Bridge"
#define VT_TXT_ABOUT_FAMILY     "Vantrel-"
#define VT_TXT_ABOUT_EDITION    "Bridge"
#define VT_TXT_ABOUT_VERSION    "Version"
// As French Windows itself calls a build number.
#define VT_TXT_ABOUT_BUILD      "Build"

#define VT_TXT_SPLASH_TITLE     "Vantrel-Bridge"
#define VT_TXT_SPLASH_VERSION   "Version "
#define VT_TXT_SPLASH_NOTICE_1  "Tous droits réservés."
// The notices share the picture's width with the artwork: no longer than the English.
#define VT_TXT_SPLASH_NOTICE_2  "Protégé par les lois et traités sur le droit d'auteur."
