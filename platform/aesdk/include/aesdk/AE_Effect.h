// The second host's effect plug-in interface: command selectors, the records the host passes for
// every command, its callbacks and the function suites a plug-in acquires by name and version.
//
// Plain C, laid out by this project (hosts/ae fills these records, plug-ins read them). Only what
// the framework and the reference host use is declared; each suite lists the functions the
// framework calls, in the order it expects them.
//
// Conventions of the interface:
// - Fixed-point values are 16.16 (PF_Fixed; 0x10000 == 1.0).
// - Handles are pointers to a master pointer; only the host's handle callbacks make, size, lock
//   and dispose them.
// - Pixels are alpha, red, green, blue: 8-bit (PF_Pixel8), 16-bit 0..32768 (PF_Pixel16) or float.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Fixed-width types keep the records the same size on each platform; a plain C long is 32 bits on
// some 64-bit systems and 64 on others.
typedef int32_t A_long;
typedef uint32_t A_u_long;
typedef int32_t PF_Err;
typedef int32_t PF_Fixed;
typedef int32_t PF_ParamIndex;
typedef int32_t PF_Boolean;
typedef void** PF_Handle;
typedef struct _PF_PrivateData* PF_ProgPtr;  // the host's reference to one effect use

#define PF_FIXED_ONE 0x10000
// The cast cuts toward zero and does not round: 0.5 becomes 32768, while 0.00001 becomes 0. The
// argument must lie from -32768 up to just below 32768, or the product does not fit the 32-bit
// result.
#define PF_Fixed_From_Double(d) ((PF_Fixed)((d) * 65536.0))
#define PF_Double_From_Fixed(f) ((double)(f) / 65536.0)

// Results.
enum {
  // Zero is the only success value, so callers test for nonzero. A cancel travels the same way as
  // an error, and code that reports failures has to tell PF_Interrupt_CANCEL apart.
  PF_Err_NONE = 0,
  PF_Err_OUT_OF_MEMORY = 4,
  PF_Err_INTERNAL_STRUCT_DAMAGED = 512,
  PF_Err_INVALID_INDEX = 513,
  PF_Err_UNRECOGNIZED_PARAM_TYPE = 514,
  PF_Err_INVALID_CALLBACK = 515,
  PF_Err_BAD_CALLBACK_PARAM = 516,
  PF_Interrupt_CANCEL = 517,
  PF_Err_GENERIC = -1,
};

// Command selectors.
enum {
  // Host and plug-in are built separately and share only these numbers, so an entry must keep its
  // value. The unused and reserved names hold their places in the sequence.
  PF_Cmd_ABOUT = 0,
  PF_Cmd_GLOBAL_SETUP = 1,
  PF_Cmd_UNUSED_0 = 2,
  PF_Cmd_GLOBAL_SETDOWN = 3,
  PF_Cmd_PARAMS_SETUP = 4,
  PF_Cmd_SEQUENCE_SETUP = 5,
  PF_Cmd_SEQUENCE_RESETUP = 6,
  PF_Cmd_SEQUENCE_FLATTEN = 7,
  PF_Cmd_SEQUENCE_SETDOWN = 8,
  PF_Cmd_DO_DIALOG = 9,
  PF_Cmd_FRAME_SETUP = 10,
  PF_Cmd_RENDER = 11,
  PF_Cmd_FRAME_SETDOWN = 12,
  PF_Cmd_USER_CHANGED_PARAM = 13,
  PF_Cmd_UPDATE_PARAMS_UI = 14,
  PF_Cmd_EVENT = 15,
  PF_Cmd_GET_EXTERNAL_DEPENDENCIES = 16,
  PF_Cmd_COMPLETELY_GENERAL = 17,
  PF_Cmd_QUERY_DYNAMIC_FLAGS = 18,
  PF_Cmd_AUDIO_RENDER = 19,
  PF_Cmd_AUDIO_SETUP = 20,
  PF_Cmd_AUDIO_SETDOWN = 21,
  PF_Cmd_ARBITRARY_CALLBACK = 22,
  PF_Cmd_SMART_PRE_RENDER = 23,
  PF_Cmd_SMART_RENDER = 24,
  PF_Cmd_RESERVED1 = 25,
  PF_Cmd_RESERVED2 = 26,
  PF_Cmd_RESERVED3 = 27,
  PF_Cmd_GET_FLATTENED_SEQUENCE_DATA = 28,
};
// An integer type and not the enum, whose size the compiler may choose. It can also carry a
// selector that is not in the list, so a plug-in's switch needs a default case.
typedef A_long PF_Cmd;

// Host application identifiers (in_data->appl_id).
#define PF_APPL_ID_AFTER_EFFECTS 0x46585443 /* 'FXTC' */
// The first character sits in the highest byte: 'P' 0x50, 'r' 0x72, 'M' 0x4D, 'r' 0x72. Compare it
// as an integer, because on a little-endian machine the bytes lie in memory in reverse.
#define PF_APPL_ID_PREMIERE 0x50724D72      /* 'PrMr' */

// out_flags and out_flags2 bits.
enum {
  PF_OutFlag_REFRESH_UI = 0x20000,
  PF_OutFlag_DISPLAY_ERROR_MESSAGE = 0x100,
  PF_OutFlag_FORCE_RERENDER = 0x400000,
  PF_OutFlag_I_EXPAND_BUFFER = 0x40000,
};
// These bits belong in out_flags2 and the ones above in out_flags. Each is a single bit, to be
// combined with OR, and has its meaning only in its own field.
enum {
  PF_OutFlag2_PPRO_DO_NOT_CLONE_SEQUENCE_DATA_FOR_RENDER = 0x8000,
  PF_OutFlag2_SUPPORTS_GET_FLATTENED_SEQUENCE_DATA = 0x800000,
};

// The value is num / den, so 1 over 2 is one half. Convert to double before dividing: integer
// division would give 0, and mixing in the unsigned den would turn a negative num into a huge
// number.
typedef struct {
  A_long num;
  A_u_long den;
} PF_RationalScale;

typedef struct {
  A_long h, v;
} PF_Point;

typedef struct {
  A_long left, top, right, bottom;
} PF_LRect;
typedef PF_LRect PF_UnionableRect;

typedef struct {
  uint8_t alpha, red, green, blue;
} PF_Pixel8;
typedef struct {
  uint16_t alpha, red, green, blue;
} PF_Pixel16;
typedef struct {
  float alpha, red, green, blue;
} PF_PixelFloat;
// Full scale is 2 to the 15th, not 65535, so one half is exactly 16384. An 8-bit level v converts
// as v * 32768 / 255, and a shift by 8 bits would be wrong.
#define PF_MAX_CHAN16 32768

// A frame buffer: an effect input, output or checked-out layer.
enum { PF_WorldFlag_DEEP = 1, PF_WorldFlag_WRITEABLE = 2 };
// Rows start rowbytes apart, which may be more than width times the pixel size. Row y begins at
// data + y * rowbytes, counted in bytes, so cast data to a byte pointer before adding.
typedef struct PF_LayerDef {
  A_long world_flags;
  void* data;
  A_long rowbytes;
  A_long width;
  A_long height;
  PF_UnionableRect extent_hint;
  PF_RationalScale pix_aspect_ratio;
  A_long origin_x, origin_y;
  A_long dephault;  // for layer parameters: the default layer (0 none, -1 this effect's layer)
} PF_LayerDef;
typedef PF_LayerDef PF_EffectWorld;

// Parameter types.
enum {
  PF_Param_LAYER = 0,
  PF_Param_SLIDER = 1,
  PF_Param_FIX_SLIDER = 2,
  PF_Param_ANGLE = 3,
  PF_Param_CHECKBOX = 4,
  PF_Param_COLOR = 5,
  PF_Param_POINT = 6,
  PF_Param_POPUP = 7,
  PF_Param_CUSTOM = 8,
  PF_Param_NO_DATA = 9,
  PF_Param_FLOAT_SLIDER = 10,
  PF_Param_ARBITRARY_DATA = 11,
  PF_Param_PATH = 12,
  PF_Param_GROUP_START = 13,
  PF_Param_GROUP_END = 14,
  PF_Param_BUTTON = 15,
};
typedef A_long PF_ParamType;

enum {  // PF_ParamDef.flags
  PF_ParamFlag_CANNOT_TIME_VARY = 0x2,
  PF_ParamFlag_CANNOT_INTERP = 0x4,
  PF_ParamFlag_COLLAPSE_TWIRLY = 0x20,
  PF_ParamFlag_SUPERVISE = 0x40,
};
enum {  // PF_ParamDef.ui_flags
  PF_PUI_TOPIC = 0x2,
  PF_PUI_DISABLED = 0x20,
  PF_PUI_INVISIBLE = 0x200,
};
enum { PF_ChangeFlag_CHANGED_VALUE = 1 };

typedef struct {
  double value, dephault, valid_min, valid_max, slider_min, slider_max;
  int16_t precision;
  uint16_t display_flags;  // 1: percent
  float curve_tolerance;
} PF_FloatSliderDef;
typedef struct {
  A_long value, dephault, valid_min, valid_max, slider_min, slider_max;
  const char* value_str;
  const char* value_desc;
} PF_SliderDef;
// Same fields as the integer slider, but in 16.16: 2.5 is stored as 163840. Reading one record as
// the other gives values wrong by a factor of 65536.
typedef struct {
  PF_Fixed value, dephault, valid_min, valid_max, slider_min, slider_max;
  int16_t precision;
  uint16_t display_flags;
} PF_FixedSliderDef;
typedef struct {
  PF_Pixel8 value, dephault;
} PF_ColorDef;
typedef struct {
  PF_Boolean value, dephault;
  const char* label;
} PF_CheckBoxDef;
typedef struct {
  PF_Fixed value, dephault, valid_min, valid_max;
} PF_AngleDef;
// With names "A|B|C" num_choices is 3 and value runs from 1 to 3, so subtract 1 before indexing an
// array. The count and the joined names must agree.
typedef struct {
  A_long value, dephault, num_choices;  // value is 1-based
  const char* names;                    // choices joined with "|"
} PF_PopupDef;
// Two scalings are stacked here: 50 percent is stored as 50 * 65536 = 3276800. On a layer 1920
// wide that means 1920 * 50 / 100 = 960 pixels.
typedef struct {
  PF_Fixed x_value, y_value, x_dephault, y_dephault;  // percent of the layer, 16.16
  PF_Boolean restrict_bounds;
} PF_PointDef;
// The host cannot interpret what the handles hold, so creating, copying, comparing and storing the
// data goes back to the plug-in through PF_Cmd_ARBITRARY_CALLBACK, where the id says which kind of
// data is meant.
typedef struct {
  int16_t id;
  int16_t pad;
  PF_Handle dephault;
  PF_Handle value;
  void* refconPV;  // handed back as the first member of every arbitrary-data request
} PF_ArbitraryDef;

// The union carries no tag of its own: param_type in the enclosing PF_ParamDef says which member
// is valid. Some types, such as the group markers, have no member here. A larger member can change
// the size of PF_ParamDef, so both sides must then be rebuilt.
typedef union {
  PF_LayerDef ld;
  PF_SliderDef sd;
  PF_FixedSliderDef fd;
  PF_ColorDef cd;
  PF_CheckBoxDef bd;
  PF_AngleDef ad;
  PF_PopupDef pd;
  PF_PointDef td;
  PF_ArbitraryDef arb_d;
  PF_FloatSliderDef fs_d;
} PF_ParamDefUnion;

typedef struct PF_ParamDef {
  union {
    A_long id;            // at add_param: the disk id
    A_long change_flags;  // at USER_CHANGED_PARAM: set CHANGED_VALUE to report a change
  } uu;
  A_long ui_flags;
  int16_t ui_width, ui_height;
  PF_ParamType param_type;
  // Room for 31 characters and the terminating zero.
  char name[32];
  A_long flags;
  A_long unused;
  PF_ParamDefUnion u;
} PF_ParamDef;
typedef PF_ParamDef* PF_ParamList[];

// Audio of a layer.
typedef struct _PF_LayerAudio* PF_LayerAudio;
typedef void* PF_SndSamplePtr;

// Custom user interface registration.
enum { PF_CustomEFlag_EFFECT = 0x4, PF_CustomEFlag_LAYER = 0x2, PF_CustomEFlag_COMP = 0x1 };
typedef struct {
  A_long events;  // PF_CustomEFlag_*
} PF_CustomUIInfo;

// The interaction callbacks (in_data->inter).
typedef struct {
  // Fills the caller's record with the parameter at what_time / time_scale seconds, so 48 at a
  // scale of 24 means second 2. Hand the same record to checkin_param when finished, also on error
  // paths.
  PF_Err (*checkout_param)(PF_ProgPtr effect_ref, PF_ParamIndex index, A_long what_time, A_long time_step,
                           A_u_long time_scale, PF_ParamDef* param);
  PF_Err (*checkin_param)(PF_ProgPtr effect_ref, PF_ParamDef* param);
  PF_Err (*add_param)(PF_ProgPtr effect_ref, PF_ParamIndex index, PF_ParamDef* def);
  PF_Err (*abort)(PF_ProgPtr effect_ref);
  PF_Err (*register_ui)(PF_ProgPtr effect_ref, PF_CustomUIInfo* info);
  PF_Err (*checkout_layer_audio)(PF_ProgPtr effect_ref, PF_ParamIndex index, A_long start_time, A_long duration,
                                 A_u_long time_scale, PF_Fixed rate, A_long bytes_per_sample,
                                 A_long num_channels, A_long fmt_signed, PF_LayerAudio* audio);
  PF_Err (*checkin_layer_audio)(PF_ProgPtr effect_ref, PF_LayerAudio audio);
  // Every result comes back through a pointer. The samples belong to the checked-out audio, so
  // read them before checkin_layer_audio.
  PF_Err (*get_audio_data)(PF_ProgPtr effect_ref, PF_LayerAudio audio, PF_SndSamplePtr* data,
                           A_long* num_samples, PF_Fixed* rate, A_long* bytes_per_sample, A_long* num_channels,
                           A_long* fmt_signed);
} PF_InteractCallbacks;

typedef struct {
  // No buffer size is passed, so the caller must provide enough room for the longest formatted
  // result.
  int (*sprintf)(char* buffer, const char* format, ...);
} PF_ANSICallbacks;

// Platform data items (get_platform_data).
enum {
  PF_PlatData_MAIN_WND = 0,
  PF_PlatData_RES_FILE_PATH = 2,  // char[260], the plug-in bundle's path in Mac OS Roman
  PF_PlatData_BUNDLE_REF = 6,     // PF_BundleRef
};
typedef struct {
  const char* identifier;  // CFBundleIdentifier
  const char* path;        // the bundle folder
} PF_BundleRef;

// The utility callbacks (in_data->utils).
typedef struct {
  PF_ANSICallbacks ansi;
  PF_Handle (*host_new_handle)(uint64_t size);
  void* (*host_lock_handle)(PF_Handle h);
  void (*host_unlock_handle)(PF_Handle h);
  void (*host_dispose_handle)(PF_Handle h);
  uint64_t (*host_get_handle_size)(PF_Handle h);
  // Takes the address of the handle, so the host may replace it. Continue with *h after the call,
  // and lock again before using the data, since a pointer taken earlier may be stale.
  PF_Err (*host_resize_handle)(uint64_t new_size, PF_Handle* h);
  // The type behind data depends on which. For PF_PlatData_RES_FILE_PATH it must be a buffer of
  // 260 chars, and a shorter one would be overrun.
  PF_Err (*get_platform_data)(PF_ProgPtr effect_ref, A_long which, void* data);
} PF_UtilCallbacks;

// The basic suite: every other suite is acquired and released through it by name and version.
typedef struct SPBasicSuite {
  // The table comes back untyped, and the caller casts it to the struct that belongs to the name
  // and version. Version 11 of the utility suite, for example, is AEGP_UtilitySuite5. Release with
  // the same name and version.
  int32_t (*AcquireSuite)(const char* name, int32_t version, const void** suite);  // 0 on success
  int32_t (*ReleaseSuite)(const char* name, int32_t version);
} SPBasicSuite;

// The interaction callbacks are embedded by value and the utility callbacks are reached through a
// pointer. Fields are found by offset, so inserting or reordering one breaks plug-ins already
// built. The three data handles reappear in PF_OutData, through which a plug-in hands its own
// back.
typedef struct PF_InData {
  PF_InteractCallbacks inter;
  PF_UtilCallbacks* utils;
  PF_ProgPtr effect_ref;
  A_long quality;  // 0 draft, 1 high
  A_long version;
  A_long appl_id;
  A_long num_params;
  A_long current_time, time_step, total_time, local_time_step;
  A_u_long time_scale;
  A_long field;  // 0 frame, 1 upper, 2 lower
  // A fraction of a full turn and not degrees: 180 degrees is 0.5, stored as 0x8000.
  PF_Fixed shutter_angle;  // 0..1 is 0..360 degrees
  PF_Fixed shutter_phase;
  A_long width, height;
  PF_UnionableRect extent_hint;
  A_long output_origin_x, output_origin_y;
  // Positions given at full resolution must be scaled by this before use on the pixels: at 1 over
  // 2, x = 300 falls on column 150.
  PF_RationalScale downsample_x, downsample_y;
  PF_RationalScale pixel_aspect_ratio;
  A_long in_flags;
  PF_Handle global_data;
  PF_Handle sequence_data;
  PF_Handle frame_data;
  A_long pre_effect_source_origin_x, pre_effect_source_origin_y;
  const SPBasicSuite* pica_basicP;
} PF_InData;

typedef struct PF_OutData {
  A_u_long my_version;
  char name[32];
  PF_Handle global_data;
  A_long num_params;
  PF_Handle sequence_data;
  A_long flat_sdata_size;
  PF_Handle frame_data;
  A_long width, height;
  PF_Point origin;
  A_long out_flags;
  // Holds 255 characters and the terminating zero, so longer text has to be cut.
  char return_msg[256];
  A_long out_flags2;
} PF_OutData;

// Events (extra record of PF_Cmd_EVENT).
enum { PF_Event_NEW_CONTEXT = 0, PF_Event_ACTIVATE = 1, PF_Event_DO_CLICK = 2, PF_Event_DRAG = 3, PF_Event_DRAW = 4 };
enum { PF_EA_NONE = 0, PF_EA_PARAM_TITLE = 1, PF_EA_CONTROL = 2 };
enum { PF_Mod_CMD = 0x100, PF_Mod_SHIFT = 0x200, PF_Mod_OPT = 0x800, PF_Mod_CTRL = 0x1000 };
enum { PF_EO_HANDLED_EVENT = 1 };
typedef struct _PF_Context* PF_ContextH;
typedef struct {
  A_u_long when;
  PF_Point screen_point;
  A_long num_clicks;
  A_long modifiers;  // PF_Mod_*
  A_long continue_refcon[4];
  PF_Boolean send_drag;
  PF_Boolean last_time;
} PF_DoClickEventInfo;
typedef struct {
  PF_UnionableRect update_rect;
  A_long depth;
} PF_DrawEventInfo;
// e_type in PF_EventExtra decides which member holds data: draw for PF_Event_DRAW, do_click for a
// click and the drags that follow it, which is why that record also carries continue_refcon,
// send_drag and last_time.
typedef union {
  PF_DoClickEventInfo do_click;
  PF_DrawEventInfo draw;
} PF_EventUnion;
typedef struct {
  PF_ParamIndex index;
  A_long area;  // PF_EA_*
  PF_UnionableRect current_frame;
  PF_UnionableRect param_title_frame;
  A_long horiz_offset;
} PF_EffectWindowInfo;
typedef struct {
  PF_ContextH contextH;
  A_long e_type;  // PF_Event_*
  PF_EventUnion u;
  PF_EffectWindowInfo effect_win;
  A_long evt_in_flags;
  // The plug-in's answer, kept apart from the incoming flags. Set PF_EO_HANDLED_EVENT here once
  // the event has been dealt with.
  A_long evt_out_flags;  // PF_EO_*
} PF_EventExtra;

// Extra record of PF_Cmd_USER_CHANGED_PARAM.
typedef struct {
  PF_ParamIndex param_index;
} PF_UserChangedParamExtra;

// Arbitrary data (extra record of PF_Cmd_ARBITRARY_CALLBACK).
enum {
  PF_Arbitrary_NEW_FUNC = 0,
  PF_Arbitrary_DISPOSE_FUNC = 1,
  PF_Arbitrary_COPY_FUNC = 2,
  PF_Arbitrary_FLAT_SIZE_FUNC = 3,
  PF_Arbitrary_FLATTEN_FUNC = 4,
  PF_Arbitrary_UNFLATTEN_FUNC = 5,
  PF_Arbitrary_INTERP_FUNC = 6,
  PF_Arbitrary_COMPARE_FUNC = 7,
  PF_Arbitrary_PRINT_SIZE_FUNC = 8,
  PF_Arbitrary_PRINT_FUNC = 9,
  PF_Arbitrary_SCAN_FUNC = 10,
};
// The order is written through compareP, while the function's PF_Err says only whether the
// comparison worked. NOT_EQUAL suits data that has no natural order.
enum { PF_ArbCompare_EQUAL = 0, PF_ArbCompare_LESS = 1, PF_ArbCompare_MORE = 2, PF_ArbCompare_NOT_EQUAL = 3 };
// which_function selects the member, and the members stand in the order of the PF_Arbitrary_
// constants. refconPV comes first in each, so it can be read before the request is known.
// Flattening takes two requests: flat_size reports the bytes needed, then flatten writes into a
// buffer of buf_sizeLu bytes. Printing works the same way.
typedef union {
  struct { void* refconPV; PF_Handle* arbPH; } new_func_params;
  struct { void* refconPV; PF_Handle arbH; } dispose_func_params;
  struct { void* refconPV; PF_Handle src_arbH; PF_Handle* dst_arbPH; } copy_func_params;
  struct { void* refconPV; PF_Handle arbH; A_u_long* flat_data_sizePLu; } flat_size_func_params;
  struct { void* refconPV; PF_Handle arbH; A_u_long buf_sizeLu; void* flat_dataPV; } flatten_func_params;
  struct { void* refconPV; A_u_long buf_sizeLu; const void* flat_dataPV; PF_Handle* arbPH; } unflatten_func_params;
  struct { void* refconPV; PF_Handle left_arbH; PF_Handle right_arbH; double tF; PF_Handle* interpPH; } interp_func_params;
  struct { void* refconPV; PF_Handle a_arbH; PF_Handle b_arbH; A_long* compareP; } compare_func_params;
  struct { void* refconPV; PF_Handle arbH; A_u_long* print_sizePLu; } print_size_func_params;
  struct { void* refconPV; A_long print_flags; PF_Handle arbH; A_u_long print_sizeLu; char* print_bufferPC; } print_func_params;
  struct { void* refconPV; const char* bufPC; A_u_long bytes_to_scanLu; PF_Handle* arbPH; } scan_func_params;
} PF_ArbParamsUnion;
typedef struct {
  A_long which_function;  // PF_Arbitrary_*
  int16_t id;
  int16_t padding;
  PF_ArbParamsUnion u;
} PF_ArbParamsExtra;

// The effect main every plug-in exports.
typedef PF_Err (*PF_EffectMain)(PF_Cmd cmd, PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[],
                                PF_LayerDef* output, void* extra);

// ---------------------------------------------------------------------------------------------
// Suites, by name and version. Opaque host references:
typedef int32_t AEGP_PluginID;
typedef void* AEGP_GlobalRefcon;
typedef struct _AEGP_Layer* AEGP_LayerH;
typedef struct _AEGP_Comp* AEGP_CompH;
typedef struct _AEGP_EffectRef* AEGP_EffectRefH;
typedef struct _AEGP_StreamRef* AEGP_StreamRefH;
// A time of value / scale seconds, so 50 over 25 is 2 seconds. Equal times can have different
// fields, as 1 over 2 and 2 over 4 do; compare by cross-multiplying in 64 bits.
typedef struct {
  A_long value;
  A_u_long scale;
} A_Time;
typedef int32_t A_Err;  // suite results: 0 success

#define kAEGPUtilitySuite "AEGP Utility Suite"
// The number passed to AcquireSuite is 11; the 5 appears only in the names of the macro and the
// struct. The other suites have the same two numberings, so pass the macro and never the suffix.
#define kAEGPUtilitySuiteVersion5 11
typedef struct {
  A_Err (*AEGP_RegisterWithAEGP)(AEGP_GlobalRefcon refcon, const char* name, AEGP_PluginID* id);
} AEGP_UtilitySuite5;

#define kAEGPPFInterfaceSuite "AEGP PF Interface Suite"
#define kAEGPPFInterfaceSuiteVersion1 1
typedef struct {
  A_Err (*AEGP_GetEffectLayer)(PF_ProgPtr effect_ref, AEGP_LayerH* layer);
  A_Err (*AEGP_GetNewEffectForEffect)(AEGP_PluginID id, PF_ProgPtr effect_ref, AEGP_EffectRefH* effect);
} AEGP_PFInterfaceSuite1;

#define kAEGPLayerSuite "AEGP Layer Suite"
#define kAEGPLayerSuiteVersion5 11
enum { AEGP_LTimeMode_LayerTime = 0, AEGP_LTimeMode_CompTime = 1 };
typedef struct {
  A_Err (*AEGP_GetLayerParentComp)(AEGP_LayerH layer, AEGP_CompH* comp);
  A_Err (*AEGP_GetLayerInPoint)(AEGP_LayerH layer, A_long time_mode, A_Time* in_point);
} AEGP_LayerSuite5;

#define kAEGPCompSuite "AEGP Comp Suite"
#define kAEGPCompSuiteVersion6 14
typedef struct {
  // Placeholders that keep the next member in the twelfth slot, at byte 88 with 8-byte pointers.
  // Dropping one would make the call below land on a different host function.
  void (*reserved[11])(void);  // functions the framework does not call
  // The twelfth function: the composition's motion-blur sample count.
  A_Err (*AEGP_GetCompSuggestedMotionBlurSamples)(AEGP_CompH comp, A_long* samples);
} AEGP_CompSuite6;

#define kAEGPEffectSuite "AEGP Effect Suite"
#define kAEGPEffectSuiteVersion3 3
typedef struct {
  A_Err (*AEGP_DisposeEffect)(AEGP_EffectRefH effect);
} AEGP_EffectSuite3;

#define kAEGPStreamSuite "AEGP Stream Suite"
#define kAEGPStreamSuiteVersion3 8
typedef struct {
  A_Err (*AEGP_GetNewEffectStreamByIndex)(AEGP_PluginID id, AEGP_EffectRefH effect, PF_ParamIndex index,
                                         AEGP_StreamRefH* stream);
  A_Err (*AEGP_DisposeStream)(AEGP_StreamRefH stream);
} AEGP_StreamSuite3;

#define kAEGPDynamicStreamSuite "AEGP Dynamic Stream Suite"
#define kAEGPDynamicStreamSuiteVersion3 3
// These are identifiers and not bits to combine, as the value 0 shows. The set argument of the
// function below turns the chosen one on or off.
enum { AEGP_DynStreamFlag_ACTIVE_EYEBALL = 0, AEGP_DynStreamFlag_HIDDEN = 2 };
typedef struct {
  // The stream is the end of a chain: register for a plug-in id, get an effect reference from
  // effect_ref, then a stream by parameter index. Dispose the stream and then the effect reference
  // afterwards, also when this call fails.
  A_Err (*AEGP_SetDynamicStreamFlag)(AEGP_StreamRefH stream, A_long flag, PF_Boolean undoable, PF_Boolean set);
} AEGP_DynamicStreamSuite3;

#define kPFParamUtilsSuite "PF Param Utils Suite"
#define kPFParamUtilsSuiteVersion1 2
typedef struct {
  PF_Err (*PF_UpdateParamUI)(PF_ProgPtr effect_ref, PF_ParamIndex index, const PF_ParamDef* def);
} PF_ParamUtilsSuite1;

#define kPFAppSuite "PF AE App Suite"
#define kPFAppSuiteVersion4 6
#define kPFAppSuiteVersion5 7
// Red comes first and there is no alpha, so this cannot be cast to or from PF_Pixel16.
typedef struct {
  uint16_t red, green, blue;
} PF_App_Color;
typedef struct {
  PF_Err (*PF_AppGetBgColor)(PF_App_Color* color);
} PFAppSuite4;
// Begins like PFAppSuite4 and adds a second function. A table acquired as version 4 has no such
// slot, so the conversion may be called only after acquiring version 5.
typedef struct {
  PF_Err (*PF_AppGetBgColor)(PF_App_Color* color);
  PF_Err (*PF_ConvertLocalToGlobal)(const PF_Point* local, PF_Point* global);
} PFAppSuite5;

typedef struct _DRAWBOT_Draw* DRAWBOT_DrawRef;
typedef struct _DRAWBOT_Supplier* DRAWBOT_SupplierRef;
typedef struct _DRAWBOT_Surface* DRAWBOT_SurfaceRef;
typedef struct _DRAWBOT_Image* DRAWBOT_ImageRef;
typedef struct {
  float x, y;
} DRAWBOT_PointF32;
// Layouts name the byte order and whether colour is already multiplied by alpha. PF_Pixel8 matches
// the 32ARGB pair; choosing the wrong alpha kind changes the look of translucent edges.
enum { kDRAWBOT_PixelLayout_32ARGB_Straight = 0, kDRAWBOT_PixelLayout_32ARGB_Premul = 1,
       kDRAWBOT_PixelLayout_32BGRA_Straight = 2, kDRAWBOT_PixelLayout_32BGRA_Premul = 3 };

#define kPFEffectCustomUISuite "PF Effect Custom UI Suite"
#define kPFEffectCustomUISuiteVersion1 1
typedef struct {
  // Drawing starts here: the event's context gives a draw reference, which gives a supplier and a
  // surface. The supplier makes an image from pixels, the surface draws it, and the image is then
  // released.
  PF_Err (*PF_GetDrawingReference)(PF_ContextH context, DRAWBOT_DrawRef* draw);
} PF_EffectCustomUISuite1;

#define kDRAWBOT_SupplierSuite "DRAWBOT Supplier Suite"
#define kDRAWBOT_SupplierSuite_Version1 1
typedef struct {
  A_Err (*NewImageFromBuffer)(DRAWBOT_SupplierRef supplier, int width, int height, int row_bytes, A_long layout,
                              const void* data, DRAWBOT_ImageRef* image);
  // Takes any object as void*, so the compiler cannot catch a wrong reference here as it does for
  // the typed arguments. Use it for images made by NewImageFromBuffer.
  A_Err (*ReleaseObject)(void* object);
} DRAWBOT_SupplierSuite1;

#define kDRAWBOT_DrawSuite "DRAWBOT Draw Suite"
#define kDRAWBOT_DrawSuite_Version1 1
typedef struct {
  A_Err (*GetSupplier)(DRAWBOT_DrawRef draw, DRAWBOT_SupplierRef* supplier);
  A_Err (*GetSurface)(DRAWBOT_DrawRef draw, DRAWBOT_SurfaceRef* surface);
} DRAWBOT_DrawbotSuite1;

#define kDRAWBOT_SurfaceSuite "DRAWBOT Surface Suite"
#define kDRAWBOT_SurfaceSuite_Version1 1
typedef struct {
  A_Err (*DrawImage)(DRAWBOT_SurfaceRef surface, DRAWBOT_ImageRef image, const DRAWBOT_PointF32* origin,
                     float alpha);
} DRAWBOT_SurfaceSuite1;

#ifdef __cplusplus
}
#endif
